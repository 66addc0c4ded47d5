#pragma once

#include <optional>
#include <string>

namespace tervix::testing {

// A TLS 1.2-shaped ClientHello record, with a server_name extension when `name` is given and
// `padding` bytes of a padding extension.
std::string clientHello(std::optional<std::string> name, size_t padding = 0);

}  // namespace tervix::testing
