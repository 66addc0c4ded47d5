#pragma once

#include <string_view>

// Trimming by the Unicode notion of a space: tab and every space separator (U+0020, U+00A0,
// U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000), in UTF-8. Line breaks are not spaces.
namespace tervix::Whitespace {

// Length of the space character that `text` starts with, or 0.
[[nodiscard]] constexpr size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (b(0) == ' ' || b(0) == '\t') return 1;
    if (text.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;
    if (text.size() < 3) return 0;
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xAF)) return b(2) >= 0x80 ? 3 : 0;
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Length of the space character that `text` ends with, or 0.
[[nodiscard]] constexpr size_t trailingSpace(std::string_view text) {
    for (size_t n = 1; n <= 3 && n <= text.size(); ++n) {
        if (leadingSpace(text.substr(text.size() - n)) == n) return n;
    }
    return 0;
}

// `text` without spaces at either end, as a view into it.
[[nodiscard]] constexpr std::string_view trimmed(std::string_view text) {
    while (const size_t n = leadingSpace(text))
        text.remove_prefix(n);
    while (const size_t n = trailingSpace(text))
        text.remove_suffix(n);
    return text;
}

}  // namespace tervix::Whitespace
