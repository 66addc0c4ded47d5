#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Copies an extension bundle from an application, which its user can change at any moment,
// into the root-owned store the system runs extensions from.
namespace tervix::platform::sysext {

struct CopyResult {
    bool copied = false;
    std::string why;  // what stopped the copy, when it did not complete
};

// A larger bundle, or one of more entries, is refused rather than copied into root's store.
inline constexpr std::uint64_t kMaxBundleBytes = std::uint64_t{512} << 20;
inline constexpr std::size_t kMaxBundleEntries = 10000;

// Copies the folder `source` into `target` (made here, mode 0755; it must not exist yet).
// Files keep only their owner's bits and read and execute for the rest: no setuid, setgid or
// sticky bit. Every entry must be root's (or the copying user's) and writable by nobody else:
// whatever another user could change is refused, and so is a symbolic link, a device, a FIFO or
// a socket anywhere in the bundle; nothing is ever followed through a link, so swapping a
// folder for a link while the copy runs leads nowhere.
[[nodiscard]] CopyResult copyBundle(const std::string& source, const std::string& target);

}  // namespace tervix::platform::sysext
