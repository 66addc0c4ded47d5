#include "Platform/TLS/RecordReader.h"

#include "Platform/Network/ReceiveBuffers.h"

namespace tervix::platform::ssl {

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
        // Growing a fresh buffer record by record would allocate and copy several times per
        // read; a recycled one of the whole size takes it all.
        if (out.empty() && out.capacity() < maximum) out = receive_buffers::reserve(maximum);
        out.insert(out.end(), scratch.data(), scratch.data() + got);
        read.appended += got;
    }
    return read;
}

}  // namespace tervix::platform::ssl
