#pragma once

#include <string>

// Copies an extension bundle from an application, which its user can change at any moment,
// into the root-owned store the system runs extensions from.
namespace tervix::platform::sysext {

struct CopyResult {
    bool copied = false;
    std::string why;  // what stopped the copy, when it did not complete
};

// Copies the folder `source` into `target` (made here, mode 0755; it must not exist yet).
// Files keep only their owner's bits and read and execute for the rest: no setuid, setgid or
// sticky bit, no write for group or others. A symbolic link, a device, a FIFO or a socket
// anywhere in the bundle refuses the whole copy; nothing is ever followed through a link, so
// swapping a folder for a link while the copy runs leads nowhere.
[[nodiscard]] CopyResult copyBundle(const std::string& source, const std::string& target);

}  // namespace tervix::platform::sysext
