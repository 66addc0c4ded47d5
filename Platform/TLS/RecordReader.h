#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervix::platform::ssl {

// What one gathering read brought: how many plaintext bytes it appended and, when it stopped
// before the maximum, OpenSSL's reason (SSL_get_error's answer; SSL_ERROR_NONE otherwise).
struct RecordRead {
    size_t appended = 0;
    int stop = SSL_ERROR_NONE;
};

// Appends as many decrypted records as have arrived and fit in `maximum` bytes, each at its
// real size: one read carries up to `maximum` rather than one 16 KiB record, and `out` is
// never zero-filled ahead. The OpenSSL error queue is left to the caller.
[[nodiscard]] RecordRead readRecords(SSL* ssl, std::vector<std::uint8_t>& out, size_t maximum);

}  // namespace tervix::platform::ssl
