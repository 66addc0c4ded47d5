#include "Extension/QUICExtractor.h"

#include <algorithm>

#include "Platform/TLS/Crypto.h"
#include "Shared/SNIExtractor.h"

namespace tervix::QUICExtractor {
namespace {

constexpr std::array<std::uint8_t, 20> kInitialSalt = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::string_view kLabelPrefix = "tls13 ";
// The sample is taken as if the Packet Number field were always 4 bytes long.
constexpr size_t kSampleOffset = 4;

enum FrameType : std::uint8_t { padding = 0x00, ping = 0x01, ack = 0x02, ackECN = 0x03, crypto = 0x06 };

struct CryptoFrame {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> data;
};

template <size_t N>
bool copyInto(const std::vector<std::uint8_t>& from, std::array<std::uint8_t, N>& to) {
    if (from.size() != N) return false;
    std::copy(from.begin(), from.end(), to.begin());
    return true;
}

// Reads `count` variable-length integers from `position` on; false when one runs out.
bool skipVarInts(std::span<const std::uint8_t> bytes, size_t& position, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto value = varInt(bytes, position);
        if (!value) return false;
        position += value->length;
    }
    return true;
}

bool skipAck(std::span<const std::uint8_t> plaintext, size_t& position, bool withECN) {
    // Largest Acknowledged, ACK Delay, then ACK Range Count, then First ACK Range.
    if (!skipVarInts(plaintext, position, 2)) return false;
    const auto rangeCount = varInt(plaintext, position);
    if (!rangeCount) return false;
    position += rangeCount->length;
    if (!skipVarInts(plaintext, position, 1)) return false;
    // Each range takes at least two bytes: a count beyond what is left can only fail, so it
    // fails at once instead of after a loop as long as the count.
    if (rangeCount->value > (plaintext.size() - position) / 2) return false;
    if (!skipVarInts(plaintext, position, rangeCount->value * 2)) return false;
    return !withECN || skipVarInts(plaintext, position, 3);
}

}  // namespace

std::optional<VarInt> varInt(std::span<const std::uint8_t> bytes, size_t offset) {
    if (offset >= bytes.size()) return std::nullopt;
    const size_t length = size_t{1} << (bytes[offset] >> 6);
    if (length > bytes.size() - offset) return std::nullopt;
    std::uint64_t value = bytes[offset] & 0x3F;
    for (size_t i = 1; i < length; ++i)
        value = (value << 8) | bytes[offset + i];
    return VarInt{value, length};
}

std::optional<ParsedLongHeader> parseLongHeader(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 7) return std::nullopt;
    // Long header form and fixed bit set, packet type 0: Initial.
    if (bytes[0] < 0xC0 || (bytes[0] & 0x30) != 0) return std::nullopt;
    const std::uint32_t version = (std::uint32_t{bytes[1]} << 24) | (std::uint32_t{bytes[2]} << 16) |
                                  (std::uint32_t{bytes[3]} << 8) | std::uint32_t{bytes[4]};
    if (version != kSupportedVersion) return std::nullopt;
    const size_t dcidLength = bytes[5];
    if (dcidLength > kMaxConnectionIDLength || bytes.size() < dcidLength + 7) return std::nullopt;
    ParsedLongHeader header;
    header.destinationConnectionID.assign(bytes.begin() + 6,
                                          bytes.begin() + 6 + static_cast<std::ptrdiff_t>(dcidLength));
    const size_t scidLength = bytes[6 + dcidLength];
    if (scidLength > kMaxConnectionIDLength) return std::nullopt;
    size_t position = dcidLength + 7 + scidLength;
    if (position >= bytes.size()) return std::nullopt;
    const auto tokenLength = varInt(bytes, position);
    if (!tokenLength) return std::nullopt;
    position += tokenLength->length;
    if (tokenLength->value >= bytes.size() - position) return std::nullopt;
    position += static_cast<size_t>(tokenLength->value);
    const auto length = varInt(bytes, position);
    if (!length) return std::nullopt;
    position += length->length;
    if (position > bytes.size() || length->value > bytes.size() - position) return std::nullopt;
    header.packetNumberOffset = position;
    header.length = length->value;
    return header;
}

std::vector<std::uint8_t> hkdfExpandLabel(std::span<const std::uint8_t> secret, std::string_view label, size_t length) {
    const size_t labelLength = kLabelPrefix.size() + label.size();
    if (length > 0xFFFF || labelLength > 0xFF) return {};
    std::vector<std::uint8_t> info;
    info.reserve(4 + labelLength);
    info.push_back(static_cast<std::uint8_t>(length >> 8));
    info.push_back(static_cast<std::uint8_t>(length & 0xFF));
    info.push_back(static_cast<std::uint8_t>(labelLength));
    info.insert(info.end(), kLabelPrefix.begin(), kLabelPrefix.end());
    info.insert(info.end(), label.begin(), label.end());
    info.push_back(0);  // empty context
    return platform::crypto::hkdfExpandSha256(secret, info, length).value_or(std::vector<std::uint8_t>{});
}

std::optional<InitialKeys> deriveClientInitialKeys(std::span<const std::uint8_t> destinationConnectionID) {
    const auto initialSecret = platform::crypto::hkdfExtractSha256(kInitialSalt, destinationConnectionID);
    if (!initialSecret) return std::nullopt;
    const auto clientSecret = hkdfExpandLabel(*initialSecret, "client in", 32);
    InitialKeys keys;
    if (!copyInto(hkdfExpandLabel(clientSecret, "quic key", keys.key.size()), keys.key) ||
        !copyInto(hkdfExpandLabel(clientSecret, "quic iv", keys.iv.size()), keys.iv) ||
        !copyInto(hkdfExpandLabel(clientSecret, "quic hp", keys.hp.size()), keys.hp))
        return std::nullopt;
    return keys;
}

std::optional<std::array<std::uint8_t, 16>> ccAesEcbEncrypt(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> block) {
    if (key.size() != 16 || block.size() != 16) return std::nullopt;
    const auto out = platform::crypto::aesEcbEncrypt(key, block);
    std::array<std::uint8_t, 16> mask{};
    if (!out || !copyInto(*out, mask)) return std::nullopt;
    return mask;
}

std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> tag,
                                                    std::span<const std::uint8_t> additionalData) {
    return platform::crypto::aesGcmOpen(key, nonce, ciphertext, tag, additionalData);
}

std::optional<std::vector<std::uint8_t>> collectCryptoBytes(std::span<const std::uint8_t> plaintext) {
    std::vector<CryptoFrame> frames;
    size_t position = 0;
    while (position < plaintext.size()) {
        const std::uint8_t type = plaintext[position++];
        switch (type) {
            case padding:
            case ping:
                break;
            case ack:
            case ackECN:
                if (!skipAck(plaintext, position, type == ackECN)) return std::nullopt;
                break;
            case crypto: {
                const auto offset = varInt(plaintext, position);
                if (!offset) return std::nullopt;
                position += offset->length;
                const auto length = varInt(plaintext, position);
                if (!length) return std::nullopt;
                position += length->length;
                if (length->value > plaintext.size() - position) return std::nullopt;
                frames.push_back({offset->value, plaintext.subspan(position, static_cast<size_t>(length->value))});
                position += static_cast<size_t>(length->value);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const CryptoFrame& a, const CryptoFrame& b) { return a.offset < b.offset; });
    std::vector<std::uint8_t> stream;
    std::uint64_t expected = 0;
    for (const auto& frame : frames) {
        if (frame.offset != expected) break;
        stream.insert(stream.end(), frame.data.begin(), frame.data.end());
        expected += frame.data.size();
    }
    if (stream.empty()) return std::nullopt;
    return stream;
}

std::optional<std::string> serverName(std::span<const std::uint8_t> datagram) {
    const auto header = parseLongHeader(datagram);
    if (!header) return std::nullopt;
    const auto keys = deriveClientInitialKeys(header->destinationConnectionID);
    if (!keys) return std::nullopt;
    const size_t pnOffset = header->packetNumberOffset;
    if (datagram.size() < pnOffset + kSampleOffset + kSampleLength) return std::nullopt;
    const auto mask = ccAesEcbEncrypt(keys->hp, datagram.subspan(pnOffset + kSampleOffset, kSampleLength));
    if (!mask) return std::nullopt;

    const std::uint8_t firstByte = datagram[0] ^ ((*mask)[0] & 0x0F);
    const size_t pnLength = (firstByte & 0x03) + 1;
    if (datagram.size() < pnOffset + pnLength + kTagLength) return std::nullopt;
    std::array<std::uint8_t, 4> packetNumber{};
    for (size_t i = 0; i < pnLength; ++i)
        packetNumber[i] = datagram[pnOffset + i] ^ (*mask)[1 + i];

    // The packet number, right-aligned in network order, XOR the IV.
    std::array<std::uint8_t, 12> nonce = keys->iv;
    for (size_t i = 0; i < pnLength; ++i)
        nonce[nonce.size() - pnLength + i] ^= packetNumber[i];

    std::vector<std::uint8_t> additionalData(datagram.begin(),
                                             datagram.begin() + static_cast<std::ptrdiff_t>(pnOffset));
    additionalData[0] = firstByte;
    additionalData.insert(additionalData.end(), packetNumber.begin(),
                          packetNumber.begin() + static_cast<std::ptrdiff_t>(pnLength));

    if (header->length < pnLength + kTagLength) return std::nullopt;
    const auto payload = datagram.subspan(pnOffset + pnLength, static_cast<size_t>(header->length) - pnLength);
    const auto ciphertext = payload.first(payload.size() - kTagLength);
    const auto tag = payload.last(kTagLength);
    const auto plaintext = aesGcmOpen(keys->key, nonce, ciphertext, tag, additionalData);
    if (!plaintext) return std::nullopt;
    const auto stream = collectCryptoBytes(*plaintext);
    if (!stream) return std::nullopt;
    return SNIExtractor::parseClientHello(*stream);
}

}  // namespace tervix::QUICExtractor
