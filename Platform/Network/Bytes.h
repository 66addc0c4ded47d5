#pragma once

#include <cstdint>
#include <vector>

namespace tervix::platform {

// An owned run of bytes, as sockets and flows hand them over.
using Bytes = std::vector<std::uint8_t>;

}  // namespace tervix::platform
