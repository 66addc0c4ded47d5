/*
 * Decodes a whole compressed buffer in one call into a span the caller has sized, with Brotli or
 * raw DEFLATE as the caller chooses. Each call creates and frees its own decoder state, so calls
 * share nothing and may run at once. Corrupt input and empty input both come back as 0.
 */
#include "Platform/Compression/Compression.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

namespace tervix::platform::compression {
namespace {

struct BrotliDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

size_t decodeBrotli(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
    // A decoder that cannot be created counts as a failure and gives 0.
    std::unique_ptr<BrotliDecoderState, BrotliDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return 0;
    size_t availableIn = source.size();
    const std::uint8_t* nextIn = source.data();
    size_t availableOut = destination.size();
    std::uint8_t* nextOut = destination.data();
    // One call with all input and all output room: "needs more output" means the destination is
    // full and "needs more input" means the input stopped early, so both return what was produced.
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    const size_t written = destination.size() - availableOut;
    switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            return written;
        case BROTLI_DECODER_RESULT_ERROR:
            break;
    }
    // On error the count is 0 even though some bytes of destination may already have been
    // overwritten.
    return 0;
}

// Owns an inflate stream for raw DEFLATE.
class RawInflater {
public:
    // Negative window bits select raw DEFLATE with a 32 KiB window and no header or checksum.
    RawInflater() { ok_ = inflateInit2(&stream_, -15) == Z_OK; }
    ~RawInflater() {
        if (ok_) inflateEnd(&stream_);
    }
    RawInflater(const RawInflater&) = delete;
    RawInflater& operator=(const RawInflater&) = delete;
    [[nodiscard]] bool ok() const { return ok_; }
    z_stream& stream() { return stream_; }

private:
    z_stream stream_{};
    bool ok_ = false;
};

size_t decodeRawDeflate(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
    RawInflater inflater;
    if (!inflater.ok()) return 0;
    z_stream& z = inflater.stream();
    size_t inLeft = source.size();
    size_t outLeft = destination.size();
    z.next_in = const_cast<Bytef*>(source.data());
    z.next_out = destination.data();
    // zlib counts in 32 bits; feed larger spans in slices.
    constexpr size_t kSlice = 1U << 30;
    for (;;) {
        const uInt inNow = static_cast<uInt>(std::min(inLeft, kSlice));
        const uInt outNow = static_cast<uInt>(std::min(outLeft, kSlice));
        z.avail_in = inNow;
        z.avail_out = outNow;
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Each pass consumes only what inflate took. For example, a 3 GiB input takes at least
        // three passes of at most 1 GiB each.
        inLeft -= inNow - z.avail_in;
        outLeft -= outNow - z.avail_out;
        const size_t written = destination.size() - outLeft;
        if (rc == Z_STREAM_END) return written;
        // Z_BUF_ERROR only means no progress was possible this pass; a data or memory error gives
        // 0.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return 0;
        if (outLeft == 0) return written;
        // No output room problem and no input left: the stream stops short.
        if (inLeft == 0 || (rc == Z_BUF_ERROR && z.avail_in == inNow)) return written;
    }
}

}  // namespace

size_t decodeBuffer(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source, Algorithm algorithm) {
    // Checked before the algorithm, so an empty span never reaches a decoder.
    if (source.empty() || destination.empty()) return 0;
    switch (algorithm) {
        case Algorithm::brotli:
            return decodeBrotli(destination, source);
        case Algorithm::zlib:
            return decodeRawDeflate(destination, source);
    }
    // Reached only for a value outside the enum.
    return 0;
}

}  // namespace tervix::platform::compression
