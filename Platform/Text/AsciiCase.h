#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tervix::platform::text {

// Only A to Z fold: protocol tokens are ASCII, and every other byte must match exactly.
[[nodiscard]] constexpr char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = asciiLower(c);
    return out;
}

[[nodiscard]] constexpr bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

// The first offset of `pattern` in `text`, letters compared without case; an empty pattern
// finds nothing.
[[nodiscard]] constexpr std::optional<size_t> findIgnoringAsciiCase(std::string_view pattern, std::string_view text) {
    if (pattern.empty() || pattern.size() > text.size()) return std::nullopt;
    for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
        if (equalsIgnoringAsciiCase(pattern, text.substr(at, pattern.size()))) return at;
    }
    return std::nullopt;
}

}  // namespace tervix::platform::text
