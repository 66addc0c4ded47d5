#include "ProxyExtension/DNS/DNSInterceptor.h"

#include <string_view>

#include "Platform/Text/LowerCase.h"
#include "Platform/Text/Utf8.h"

namespace tervix::DNSInterceptor {
namespace {

constexpr size_t kHeaderSize = 12;
// A name on the wire, length octets and the final zero included, is at most 255 octets.
constexpr size_t kMaxNameOctets = 255;

std::uint16_t bigEndian16(std::span<const std::uint8_t> bytes, size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

std::optional<ParsedQuestion> parseQuestion(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderSize + 1) return std::nullopt;
    if ((datagram[2] & 0x80) != 0) return std::nullopt;  // QR: a response
    if (bigEndian16(datagram, 4) == 0) return std::nullopt;

    std::string name;
    size_t at = kHeaderSize;
    while (true) {
        if (at >= datagram.size()) return std::nullopt;
        const std::uint8_t length = datagram[at++];
        if (length == 0) break;
        // 64 and above: compression pointers and the reserved label kinds.
        if (length >= 64) return std::nullopt;
        if (length > datagram.size() - at) return std::nullopt;
        const std::string_view label(reinterpret_cast<const char*>(datagram.data() + at), length);
        if (!platform::text::isValidUtf8(label)) return std::nullopt;
        if (!name.empty()) name.push_back('.');
        name.append(label);
        at += length;
        // Answering an over-long name would repeat it in a malformed answer.
        if (at + 1 - kHeaderSize > kMaxNameOctets) return std::nullopt;
    }
    if (datagram.size() - at < 4) return std::nullopt;  // type and class
    const std::uint16_t type = bigEndian16(datagram, at);
    at += 4;
    if (name.empty()) return std::nullopt;
    return ParsedQuestion{platform::text::lowercased(name), type, at};
}

std::optional<std::vector<std::uint8_t>> synthesizeNodata(std::span<const std::uint8_t> query, size_t questionEnd) {
    if (questionEnd < kHeaderSize || questionEnd > query.size()) return std::nullopt;
    std::vector<std::uint8_t> answer(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(questionEnd));
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // QR, opcode 0, AA 0, TC 0, RD as asked
    answer[3] = 0x80;                                                 // RA, RCODE 0
    const std::uint8_t counts[8] = {0, 1, 0, 0, 0, 0, 0, 0};          // QDCOUNT 1, no records
    std::copy(std::begin(counts), std::end(counts), answer.begin() + 4);
    return answer;
}

std::string printableName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || byte == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>('0' + byte / 100));
            out.push_back(static_cast<char>('0' + byte / 10 % 10));
            out.push_back(static_cast<char>('0' + byte % 10));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace tervix::DNSInterceptor
