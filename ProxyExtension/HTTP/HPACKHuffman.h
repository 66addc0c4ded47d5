#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tervix::HPACKHuffman {

struct Code {
    std::uint32_t bits;   // the code, right-aligned
    std::uint8_t length;  // in bits, 5 to 30
};

// The code of one byte symbol in the static Huffman code of HPACK.
[[nodiscard]] Code codeFor(std::uint8_t symbol);

// The decoded octets, or nothing for input with a code longer than 30 bits, more than 7 bits of
// padding or padding that isn't all ones (end-of-string included).
[[nodiscard]] std::optional<std::string> decodeOctets(std::span<const std::uint8_t> input);
// The same into `out` (its storage reused); false, with `out` unspecified, where the above gives nothing.
[[nodiscard]] bool decodeOctets(std::span<const std::uint8_t> input, std::string& out);

// As decodeOctets, read as UTF-8 text with ill-formed sequences replaced.
[[nodiscard]] std::optional<std::string> decode(std::span<const std::uint8_t> input);

}  // namespace tervix::HPACKHuffman
