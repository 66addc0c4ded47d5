#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace tervix::platform {

// An audit token is 32 bytes; the process id is its sixth 32-bit word, in host byte order.
inline constexpr size_t kAuditTokenSize = 32;
inline constexpr size_t kAuditTokenPidOffset = 20;

[[nodiscard]] inline std::vector<std::uint8_t> makeAuditToken(std::int32_t pid) {
    std::vector<std::uint8_t> token(kAuditTokenSize, 0);
    std::memcpy(token.data() + kAuditTokenPidOffset, &pid, sizeof pid);
    return token;
}

}  // namespace tervix::platform
