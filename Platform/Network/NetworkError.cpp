#include "Platform/Network/NetworkError.h"

#include <cstring>

namespace tervix::platform {

NetworkError NetworkError::fromErrno(int code) {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return NetworkError{code, "The operation couldn’t be completed. (POSIX error " + std::to_string(code) + " - " +
                                  std::string(text ? text : buffer) + ")"};
}

}  // namespace tervix::platform
