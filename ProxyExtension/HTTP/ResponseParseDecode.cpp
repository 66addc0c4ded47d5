#include "ProxyExtension/HTTP/ResponseParseDecode.h"

#include "Platform/Compression/Compression.h"

namespace tervix::ResponseParse::detail {
namespace {

namespace compression = platform::compression;

constexpr size_t kSmallInput = 8192;
constexpr size_t kFirstCapacity = 65536;
constexpr size_t kMaxCapacity = 64U << 20;
constexpr size_t kLastGrowableCapacity = 16U << 20;
constexpr int kMaxAttempts = 6;

Decoder platformDecoder(compression::Algorithm algorithm) {
    return [algorithm](std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
        return compression::decodeBuffer(destination, source, algorithm);
    };
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where the DEFLATE data of a gzip member starts (RFC 1952), or nothing when the header runs
// past the body. Reading the flags lets a body that carries a file name or comment decode.
std::optional<size_t> gzipDataStart(std::string_view body) {
    constexpr std::uint8_t kFHCRC = 0x02, kFEXTRA = 0x04, kFNAME = 0x08, kFCOMMENT = 0x10;
    const auto flags = static_cast<std::uint8_t>(body[3]);
    size_t pos = 10;
    if (flags & kFEXTRA) {
        if (pos + 2 > body.size()) return std::nullopt;
        const size_t extra =
            static_cast<std::uint8_t>(body[pos]) | (static_cast<size_t>(static_cast<std::uint8_t>(body[pos + 1])) << 8);
        pos += 2 + extra;
    }
    for (const std::uint8_t flag : {kFNAME, kFCOMMENT}) {
        if ((flags & flag) == 0) continue;
        const size_t end = body.find('\0', pos);
        if (end == std::string_view::npos) return std::nullopt;
        pos = end + 1;
    }
    if (flags & kFHCRC) pos += 2;
    return pos;
}

std::optional<std::string> gunzip(std::string_view body) {
    if (body.size() < 19 || static_cast<std::uint8_t>(body[0]) != 0x1F || static_cast<std::uint8_t>(body[1]) != 0x8B)
        return std::nullopt;
    const auto start = gzipDataStart(body);
    // The 8-byte trailer (CRC-32 and length) is not checked.
    if (!start || *start >= body.size() - 8) return std::nullopt;
    return runDecode(body.substr(*start, body.size() - 8 - *start), platformDecoder(compression::Algorithm::zlib));
}

std::optional<std::string> inflateBody(std::string_view body) {
    std::string_view raw = body;
    // A zlib wrapper (RFC 1950): 2 header bytes, the Adler-32 trailer left unchecked.
    if (body.size() >= 7 && (static_cast<std::uint8_t>(body[0]) & 0x0F) == 8) raw = body.substr(2, body.size() - 6);
    if (raw.empty()) return std::nullopt;
    return runDecode(raw, platformDecoder(compression::Algorithm::zlib));
}

}  // namespace

std::optional<std::string> runDecode(std::string_view input, const Decoder& decoder) {
    size_t capacity = input.size() <= kSmallInput ? kFirstCapacity : input.size() * 8;
    if (capacity > kMaxCapacity) return std::nullopt;
    for (int attempt = 1;; ++attempt) {
        std::string out(capacity, '\0');
        const size_t written = decoder({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, bytesOf(input));
        if (written == 0) return std::nullopt;
        if (written < capacity) {
            out.resize(written);
            return out;
        }
        // A full buffer may have cut the output short: decode again into a larger one.
        if (attempt == kMaxAttempts || capacity > kLastGrowableCapacity) return std::nullopt;
        capacity *= 4;
    }
}

std::optional<std::string> decompress(std::string_view body, Algo algo) {
    switch (algo) {
        case Algo::brotli:
            if (body.empty()) return std::nullopt;
            return runDecode(body, platformDecoder(compression::Algorithm::brotli));
        case Algo::gzip:
            return gunzip(body);
        case Algo::deflate:
            return inflateBody(body);
    }
    return std::nullopt;
}

}  // namespace tervix::ResponseParse::detail
