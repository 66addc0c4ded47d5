#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervix {

// One HPACK decoding context (the request direction of one HTTP/2 connection). The dynamic
// table carries over from block to block; a failed block leaves it as far as it got.
class HPACKDecoder {
public:
    using Header = std::pair<std::string, std::string>;  // name, value

    // An entry keeps the octets the peer's encoder sent, so its size matches the encoder's.
    struct Entry {
        std::string name;
        std::string value;
        [[nodiscard]] size_t size() const { return name.size() + value.size() + 32; }
    };

    static constexpr size_t kDefaultMaxSize = 4096;
    // No peer needs a larger table; a size update above this fails the block.
    static constexpr size_t kSizeLimit = 1 << 20;

    // Decodes one complete header block into (name, value) text pairs in block order.
    // Throws HPACKError on a malformed block.
    std::vector<Header> decode(std::span<const std::uint8_t> block);

    [[nodiscard]] const std::deque<Entry>& dynamicTable() const { return dynamicTable_; }  // newest first
    [[nodiscard]] size_t dynamicSize() const { return dynamicSize_; }
    [[nodiscard]] size_t maxSize() const { return maxSize_; }

private:
    class Reader;
    // Views into the static table or the dynamic table, valid until the table changes.
    [[nodiscard]] std::pair<std::string_view, std::string_view> entryAt(std::uint64_t index) const;
    void insert(Entry entry);
    void evictTo(size_t limit);

    std::deque<Entry> dynamicTable_;
    size_t dynamicSize_ = 0;
    size_t maxSize_ = kDefaultMaxSize;
    // Huffman-decoded name and value of the field being read, their storage reused.
    std::string nameScratch_;
    std::string valueScratch_;
};

}  // namespace tervix
