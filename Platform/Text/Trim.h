#pragma once

#include <string_view>

namespace tervix::platform::text {

inline constexpr std::string_view kBlanksAndTabs = " \t";
inline constexpr std::string_view kWhitespaceAndLineBreaks = " \t\r\n";

// `text` without any of `characters` at either end, as a view into it.
[[nodiscard]] constexpr std::string_view trimmed(std::string_view text, std::string_view characters = kBlanksAndTabs) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

}  // namespace tervix::platform::text
