#pragma once

#include <string>

namespace tervix::platform {

// An error as the network stand-ins report it: a POSIX code and a readable description.
struct NetworkError {
    int code = 0;
    std::string localizedDescription;

    [[nodiscard]] static NetworkError fromErrno(int code);
    bool operator==(const NetworkError&) const = default;
};

}  // namespace tervix::platform
