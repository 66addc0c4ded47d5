#pragma once

#include <string_view>

namespace tervix {

// The text without leading and trailing spaces and tabs.
[[nodiscard]] inline std::string_view trimmedBlanks(std::string_view s) {
    const size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(" \t") - begin + 1);
}

}  // namespace tervix
