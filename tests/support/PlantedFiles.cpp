#include "tests/support/PlantedFiles.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/support/BoundedWaits.h"

namespace tervix::testing {

std::string_view plantedName(Planted kind) {
    switch (kind) {
        case Planted::fifo:
            return "FIFO";
        case Planted::socket:
            return "socket";
        case Planted::directory:
            return "directory";
        case Planted::symlink:
            return "symlink";
        case Planted::device:
            return "device";
    }
    return "";
}

bool plant(Planted kind, const std::string& path, const std::string& linkTarget) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    switch (kind) {
        case Planted::fifo:
            return ::mkfifo(path.c_str(), 0666) == 0;
        case Planted::socket: {
            // The socket file stays once the socket is closed; opening it fails as it would
            // while a peer listened.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
            std::memcpy(address.sun_path, path.c_str(), path.size());
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound;
        }
        case Planted::directory:
            return ::mkdir(path.c_str(), 0777) == 0;
        case Planted::symlink:
            return ::symlink(linkTarget.c_str(), path.c_str()) == 0;
        case Planted::device:
            return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    }
    return false;
}

int exitStatusWithin(const std::function<int()>& body, std::chrono::milliseconds limit) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    const auto status = waitForChild(pid, limit);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace tervix::testing
