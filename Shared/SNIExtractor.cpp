#include "Shared/SNIExtractor.h"

#include <algorithm>
#include <vector>

#include "Platform/Network/HostName.h"
#include "Shared/SNIExtractorReader.h"

namespace tervix::SNIExtractor {
namespace {

using detail::Reader;

constexpr std::uint8_t kHandshakeRecord = 22;
constexpr std::uint8_t kTLSMajorVersion = 3;
constexpr std::uint8_t kClientHello = 1;
constexpr std::uint16_t kServerNameExtension = 0;
constexpr std::uint8_t kHostName = 0;
constexpr size_t kRandomLength = 32;

constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;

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
            const std::string_view text(reinterpret_cast<const char*>(name->data()), name->size());
            if (!platform::isHostName(text)) return std::nullopt;
            return std::string(text);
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

// The handshake message that begins a flow's first bytes, as far as complete handshake
// records hold it. A ClientHello may be split over several records, each with its own header.
struct Joined {
    std::vector<std::span<const std::uint8_t>> fragments;  // record payloads, in order
    size_t bytes = 0;                                      // their total
    std::optional<size_t> messageLength;                   // header included, once known
    bool wantsMore = false;                                // a record of the message is still to come
};

Joined joinRecords(std::span<const std::uint8_t> data) {
    Joined j;
    size_t pos = 0;
    std::uint8_t header[kHandshakeHeader];
    size_t headerBytes = 0;
    while (!(j.messageLength && j.bytes >= *j.messageLength) && j.bytes < kMaxJoinedHello) {
        // A message declared longer than is ever joined is read no further, and not waited for.
        if (j.messageLength && *j.messageLength > kMaxJoinedHello) break;
        const size_t left = data.size() - pos;
        if (left > 0 && data[pos] != kHandshakeRecord) break;
        if (left < kRecordHeader) {
            j.wantsMore = true;
            break;
        }
        const size_t length = static_cast<size_t>(data[pos + 3]) << 8 | data[pos + 4];
        if (length == 0) break;  // TLS allows no empty handshake fragment
        // The handshake header is read from a record still coming in too, so a message declared
        // too long is known before its first record is whole.
        const auto payload = data.subspan(pos + kRecordHeader, std::min(length, left - kRecordHeader));
        for (size_t i = 0; i < payload.size() && headerBytes < kHandshakeHeader; ++i)
            header[headerBytes++] = payload[i];
        if (!j.messageLength && headerBytes == kHandshakeHeader) {
            j.messageLength = kHandshakeHeader +
                              (static_cast<size_t>(header[1]) << 16 | static_cast<size_t>(header[2]) << 8 | header[3]);
        }
        if (payload.size() < length) {
            j.wantsMore =
                !(j.messageLength && *j.messageLength > kMaxJoinedHello) && j.bytes + payload.size() < kMaxJoinedHello;
            break;
        }
        j.fragments.push_back(payload);
        j.bytes += length;
        pos += kRecordHeader + length;
    }
    return j;
}

}  // namespace

std::optional<std::string> serverName(std::span<const std::uint8_t> firstBytes) {
    if (firstBytes.empty() || firstBytes[0] != kHandshakeRecord) return std::nullopt;
    const Joined joined = joinRecords(firstBytes);
    // A first record that has not fully arrived gives nothing: the caller falls back.
    if (joined.fragments.empty()) return std::nullopt;
    std::span<const std::uint8_t> message = joined.fragments.front();
    std::vector<std::uint8_t> storage;
    if (joined.fragments.size() > 1) {
        storage.reserve(joined.bytes);
        for (const auto& fragment : joined.fragments)
            storage.insert(storage.end(), fragment.begin(), fragment.end());
        message = storage;
    }
    if (joined.messageLength) message = message.first(std::min(message.size(), *joined.messageLength));
    Reader reader(message);
    return parseClientHello(reader);
}

bool helloIncomplete(std::span<const std::uint8_t> firstBytes) {
    if (firstBytes.empty() || firstBytes[0] != kHandshakeRecord) return false;
    return joinRecords(firstBytes).wantsMore;
}

HelloExtent helloExtent(std::span<const std::uint8_t> firstBytes) {
    // A handshake record of TLS whose message is a ClientHello, as far as the bytes show it.
    if (firstBytes.empty() || firstBytes[0] != kHandshakeRecord) return HelloExtent::none;
    if (firstBytes.size() > 1 && firstBytes[1] != kTLSMajorVersion) return HelloExtent::none;
    if (firstBytes.size() > kRecordHeader) {
        const size_t length = static_cast<size_t>(firstBytes[3]) << 8 | firstBytes[4];
        if (length == 0 || firstBytes[kRecordHeader] != kClientHello) return HelloExtent::none;
    }
    const Joined joined = joinRecords(firstBytes);
    if (!joined.messageLength) return HelloExtent::cut;
    if (*joined.messageLength > kMaxJoinedHello) return HelloExtent::tooLong;
    return joined.bytes >= *joined.messageLength ? HelloExtent::whole : HelloExtent::cut;
}

std::optional<std::string> parseClientHello(std::span<const std::uint8_t> handshake) {
    Reader reader(handshake);
    return parseClientHello(reader);
}

}  // namespace tervix::SNIExtractor
