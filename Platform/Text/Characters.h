#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tervix::platform::text {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text, as a
// view into it; the whole text when it holds no more than that.
[[nodiscard]] std::string_view prefixCharacters(std::string_view utf8, std::size_t count);

// The number of user-perceived characters in UTF-8 text.
[[nodiscard]] std::int64_t characterCount(std::string_view utf8);

// Whether UTF-8 text holds nothing but white space and line ends (any script's); ill-formed
// text never does.
[[nodiscard]] bool isBlank(std::string_view utf8);

}  // namespace tervix::platform::text
