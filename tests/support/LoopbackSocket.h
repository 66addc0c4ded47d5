#pragma once

#include <cstdint>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::testing {

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to a free port on 127.0.0.1; an invalid
// descriptor when that fails.
struct LoopbackSocket {
    platform::UniqueFd fd;
    std::uint16_t port = 0;
};
[[nodiscard]] LoopbackSocket bindLoopback(int type);
// A TCP connection to 127.0.0.1:`port`; an invalid descriptor when it cannot be made.
[[nodiscard]] platform::UniqueFd dialLoopback(std::uint16_t port);

}  // namespace tervix::testing
