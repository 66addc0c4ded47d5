#include "Platform/TLS/RecordReader.h"

namespace tervix::platform::tls {

RecordRead readRecords(SSL* ssl, std::vector<std::uint8_t>& out, size_t maximum) {
    // Decrypted into the thread's scratch buffer, then appended at the size that came.
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < maximum) scratch.resize(maximum);
    RecordRead read;
    while (read.appended < maximum) {
        size_t got = 0;
        const int rc = SSL_read_ex(ssl, scratch.data(), maximum - read.appended, &got);
        if (rc != 1) {
            read.stop = SSL_get_error(ssl, rc);
            break;
        }
        out.insert(out.end(), scratch.data(), scratch.data() + got);
        read.appended += got;
    }
    return read;
}

}  // namespace tervix::platform::tls
