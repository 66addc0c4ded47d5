#include "Shared/SNIExtractor.h"

#include "Shared/SNIExtractorReader.h"

namespace tervix::SNIExtractor {
namespace {

using detail::Reader;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
constexpr size_t kRandomLength = 32;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::span<const std::uint8_t> text) {
    size_t i = 0;
    while (i < text.size()) {
        const std::uint8_t lead = text[i];
        size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        if (text[i + 1] < low || text[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if (text[i + k] < 0x80 || text[i + k] > 0xBF) return false;
        i += length;
    }
    return true;
}

std::optional<std::string> parseServerName(Reader& reader, size_t extensionLength) {
    const size_t start = reader.pos();
    const auto listLength = reader.u16();
    if (!listLength) return std::nullopt;
    const size_t end = reader.pos() + *listLength;
    if (reader.pos() >= end) return std::nullopt;
    for (;;) {
        const auto type = reader.u8();
        if (!type || reader.remaining() < 2) return std::nullopt;
        const auto length = reader.u16();
        if (!length || reader.remaining() < *length) return std::nullopt;
        if (*type == kHostName) {
            const auto name = reader.bytes(*length);
            (void)reader.advance(start + extensionLength);
            if (!isValidUtf8(*name)) return std::nullopt;
            return std::string(name->begin(), name->end());
        }
        (void)reader.skip(*length);
        if (reader.pos() >= end) return std::nullopt;
    }
}

std::optional<std::string> parseClientHello(Reader& reader) {
    const auto type = reader.u8();
    if (!type || *type != kClientHello) return std::nullopt;
    if (!reader.u24() || !reader.u16() || !reader.skip(kRandomLength)) return std::nullopt;
    const auto sessionId = reader.u8();
    if (!sessionId || !reader.skip(*sessionId)) return std::nullopt;
    const auto cipherSuites = reader.u16();
    if (!cipherSuites || !reader.skip(*cipherSuites)) return std::nullopt;
    const auto compression = reader.u8();
    if (!compression || !reader.skip(*compression)) return std::nullopt;
    // The walk is bounded by the data, not by this length.
    if (!reader.u16()) return std::nullopt;
    while (reader.remaining() >= 4) {
        const auto extensionType = *reader.u16();
        const auto extensionLength = *reader.u16();
        if (reader.remaining() < extensionLength) return std::nullopt;
        if (extensionType == kServerNameExtension) return parseServerName(reader, extensionLength);
        (void)reader.skip(extensionLength);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> serverName(std::span<const std::uint8_t> firstBytes) {
    Reader reader(firstBytes);
    const auto contentType = reader.u8();
    if (!contentType || *contentType != kHandshakeRecord) return std::nullopt;
    const auto version = reader.u16();
    const auto recordLength = reader.u16();
    if (!version || !recordLength) return std::nullopt;
    if (reader.remaining() < *recordLength) return std::nullopt;
    return parseClientHello(reader);
}

std::optional<std::string> parseClientHello(std::span<const std::uint8_t> handshake) {
    Reader reader(handshake);
    return parseClientHello(reader);
}

}  // namespace tervix::SNIExtractor
