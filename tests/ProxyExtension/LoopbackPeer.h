#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::testing {

// A blocking TCP server on 127.0.0.1 with a port of its own.
class LoopbackServer {
public:
    LoopbackServer();
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string portText() const { return std::to_string(port_); }
    // The next connection, or an invalid descriptor after `timeoutMs`.
    [[nodiscard]] platform::UniqueFd accept(int timeoutMs = 10000) const;

private:
    platform::UniqueFd listener_;
    std::uint16_t port_ = 0;
};

bool writeAll(int fd, std::string_view data);
std::string randomBytes(size_t size, unsigned seed);
size_t openDescriptorCount();

}  // namespace tervix::testing
