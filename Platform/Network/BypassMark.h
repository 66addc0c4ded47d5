#pragma once

#include <cstdint>

namespace tervix::platform {

// Firewall mark on every socket the extension opens itself, so the traffic redirection
// never hands the extension's own connections back to it.
inline constexpr std::uint32_t kBypassMark = 0x74766d6b;

// Sets the mark when the process may (it needs network administration rights); a socket
// without it still works.
void applyBypassMark(int fd);

}  // namespace tervix::platform
