#pragma once

#include <string_view>

namespace tervix::platform {

// A DNS host name: ASCII labels of letters, digits, hyphens and underscores, no empty label,
// no trailing dot. Anything else (controls, raw UTF-8, bytes cut from a neighbouring record)
// is not a name to route on, match on or put into a certificate.
[[nodiscard]] bool isHostName(std::string_view name);

}  // namespace tervix::platform
