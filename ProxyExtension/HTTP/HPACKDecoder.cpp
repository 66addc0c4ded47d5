#include "ProxyExtension/HTTP/HPACKDecoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "Platform/Text/Utf8.h"
#include "ProxyExtension/HTTP/HPACKError.h"
#include "ProxyExtension/HTTP/HPACKHuffman.h"

namespace tervix {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 61> kStaticTable = {{
    {":authority", ""},
    {":method", "GET"},
    {":method", "POST"},
    {":path", "/"},
    {":path", "/index.html"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "200"},
    {":status", "204"},
    {":status", "206"},
    {":status", "304"},
    {":status", "400"},
    {":status", "404"},
    {":status", "500"},
    {"accept-charset", ""},
    {"accept-encoding", "gzip, deflate"},
    {"accept-language", ""},
    {"accept-ranges", ""},
    {"accept", ""},
    {"access-control-allow-origin", ""},
    {"age", ""},
    {"allow", ""},
    {"authorization", ""},
    {"cache-control", ""},
    {"content-disposition", ""},
    {"content-encoding", ""},
    {"content-language", ""},
    {"content-length", ""},
    {"content-location", ""},
    {"content-range", ""},
    {"content-type", ""},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"expect", ""},
    {"expires", ""},
    {"from", ""},
    {"host", ""},
    {"if-match", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"if-range", ""},
    {"if-unmodified-since", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"max-forwards", ""},
    {"proxy-authenticate", ""},
    {"proxy-authorization", ""},
    {"range", ""},
    {"referer", ""},
    {"refresh", ""},
    {"retry-after", ""},
    {"server", ""},
    {"set-cookie", ""},
    {"strict-transport-security", ""},
    {"transfer-encoding", ""},
    {"user-agent", ""},
    {"vary", ""},
    {"via", ""},
    {"www-authenticate", ""},
}};

}  // namespace

// Reads the primitives of one block; every read past its end throws.
class HPACKDecoder::Reader {
public:
    explicit Reader(std::span<const std::uint8_t> block) : block_(block) {}

    [[nodiscard]] bool atEnd() const { return pos_ >= block_.size(); }
    [[nodiscard]] std::uint8_t peek() const { return block_[pos_]; }

    std::uint64_t integer(unsigned prefixBits) {
        if (atEnd()) throw HPACKError{};
        const std::uint64_t max = (1U << prefixBits) - 1;
        std::uint64_t value = block_[pos_++] & max;
        if (value < max) return value;
        for (unsigned k = 0; k < 5; ++k) {
            if (atEnd()) throw HPACKError{};
            const std::uint8_t b = block_[pos_++];
            value += static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
            if ((b & 0x80) == 0) return value;
        }
        throw HPACKError{};
    }

    // The string's octets as sent (Huffman decoded into `scratch`); a bad Huffman string is empty.
    std::string_view octets(std::string& scratch) {
        if (atEnd()) throw HPACKError{};
        const bool huffman = (block_[pos_] & 0x80) != 0;
        const std::uint64_t length = integer(7);
        if (length > block_.size() - pos_) throw HPACKError{};
        const auto bytes = block_.subspan(pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        if (!huffman) return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
        if (!HPACKHuffman::decodeOctets(bytes, scratch)) scratch.clear();
        return scratch;
    }

private:
    std::span<const std::uint8_t> block_;
    size_t pos_ = 0;
};

namespace {

// Header text: the octets as UTF-8, ill-formed sequences replaced. Nearly every header is
// ASCII, which needs no look at its sequences.
std::string headerText(std::string_view octets) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= octets.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, octets.data() + i, sizeof word);
        high |= word;
    }
    for (; i < octets.size(); ++i)
        high |= static_cast<std::uint8_t>(octets[i]);
    if ((high & kHighBits) == 0) return std::string(octets);
    return platform::text::repairedUtf8(octets);
}

}  // namespace

std::vector<HPACKDecoder::Header> HPACKDecoder::decode(std::span<const std::uint8_t> block) {
    std::vector<Header> headers;
    // Every field takes at least one octet; growing the list field by field costs more than a guess.
    headers.reserve(std::min<size_t>(block.size(), 32));
    Reader in(block);
    while (!in.atEnd()) {
        const std::uint8_t first = in.peek();
        if (first & 0x80) {
            const auto [name, value] = entryAt(in.integer(7));
            headers.emplace_back(headerText(name), headerText(value));
        } else if ((first & 0xC0) == 0x40) {
            const std::uint64_t index = in.integer(6);
            // Owned before the insertion, which may evict the entry a name refers to.
            std::string name(index == 0 ? in.octets(nameScratch_) : entryAt(index).first);
            std::string value(in.octets(valueScratch_));
            headers.emplace_back(headerText(name), headerText(value));
            insert(Entry{std::move(name), std::move(value)});
        } else if ((first & 0xE0) == 0x20) {
            const std::uint64_t size = in.integer(5);
            if (size > kSizeLimit) throw HPACKError{};
            maxSize_ = static_cast<size_t>(size);
            evictTo(maxSize_);
        } else {
            const std::uint64_t index = in.integer(4);
            const std::string_view name = index == 0 ? in.octets(nameScratch_) : entryAt(index).first;
            const std::string_view value = in.octets(valueScratch_);
            headers.emplace_back(headerText(name), headerText(value));
        }
    }
    return headers;
}

std::pair<std::string_view, std::string_view> HPACKDecoder::entryAt(std::uint64_t index) const {
    if (index == 0) throw HPACKError{};
    if (index <= kStaticTable.size()) return kStaticTable[index - 1];
    const std::uint64_t dynamicIndex = index - kStaticTable.size() - 1;
    if (dynamicIndex >= dynamicTable_.size()) throw HPACKError{};
    const Entry& e = dynamicTable_[static_cast<size_t>(dynamicIndex)];
    return {e.name, e.value};
}

void HPACKDecoder::insert(Entry entry) {
    dynamicSize_ += entry.size();
    dynamicTable_.push_front(std::move(entry));
    evictTo(maxSize_);
}

void HPACKDecoder::evictTo(size_t limit) {
    while (dynamicSize_ > limit && !dynamicTable_.empty()) {
        dynamicSize_ -= dynamicTable_.back().size();
        dynamicTable_.pop_back();
    }
}

}  // namespace tervix
