#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tervix::platform::ssl {

// The transport of a TLS session run in memory: the session reads what was fed and its writes
// gather in one byte vector that is handed over whole, by move. A memory BIO would copy every
// byte out once more.
class ByteBio {
public:
    ByteBio() = default;
    ByteBio(const ByteBio&) = delete;
    ByteBio& operator=(const ByteBio&) = delete;

    // A BIO for both directions of a session (one reference, for SSL_set_bio with the same
    // BIO twice). This object must outlive it. Null when OpenSSL cannot make one.
    [[nodiscard]] BIO* makeBio();

    void feed(std::span<const std::uint8_t> bytes);
    // The same, taking over the bytes' storage when everything fed before has been read.
    void feed(std::vector<std::uint8_t>&& bytes);
    // Nothing more will be fed: once the input is used up, reads see the end of the stream.
    void feedEnd() { ended_ = true; }
    // Room for `more` bytes of output, so a large write grows the vector at most once.
    void reserveOutput(size_t more);
    [[nodiscard]] size_t pendingOutput() const { return output_.size(); }
    [[nodiscard]] std::vector<std::uint8_t> takeOutput();

private:
    static const BIO_METHOD* method();
    static int write(BIO* bio, const char* data, size_t size, size_t* written);
    static int read(BIO* bio, char* data, size_t size, size_t* got);
    static long control(BIO* bio, int command, long number, void* pointer);

    std::vector<std::uint8_t> input_;
    size_t consumed_ = 0;  // bytes of input_ already read
    bool ended_ = false;
    std::vector<std::uint8_t> output_;
};

}  // namespace tervix::platform::ssl
