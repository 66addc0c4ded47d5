/*
 * Converts OpenSSL state into std::string: the bytes held by a memory BIO, and the error queue as
 * one message.
 */
#include "Platform/TLS/OpenSsl.h"

#include <openssl/err.h>

namespace tervix::platform::ssl {

std::string memoryBioText(BIO* bio) {
    char* data = nullptr;
    const long length = bio == nullptr ? 0 : BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string lastError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    // The rest of the queue is dropped so later calls start clean.
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(fallback) + ": " + text;
}

}  // namespace tervix::platform::ssl
