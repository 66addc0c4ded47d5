#pragma once

#include <cstddef>
#include <string_view>

namespace tervix::platform::text {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 text, as a
// view into it; the whole text when it holds no more than that.
[[nodiscard]] std::string_view prefixCharacters(std::string_view utf8, std::size_t count);

}  // namespace tervix::platform::text
