#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::testing {

// An application's end of a TLS connection over a socket it already holds: blocking OpenSSL
// calls, trusting only `trustFile`, sending `host` as the server name and verifying it.
class BlockingTlsClient {
public:
    BlockingTlsClient(int fd, const std::string& trustFile, const std::string& host);

    bool handshake();
    bool send(std::string_view bytes);
    // Up to `buffer.size()` bytes; 0 once the connection has ended.
    size_t readSome(std::span<char> buffer);
    // At most `size` bytes, fewer when the connection ends first.
    std::string read(size_t size);
    // Everything until the peer ends the connection.
    std::string readToEnd();

private:
    platform::ssl::Context context_;
    platform::ssl::Connection ssl_;
};

}  // namespace tervix::testing
