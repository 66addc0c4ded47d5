#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::text {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string repairedUtf8(std::string_view bytes);

// The bytes when they are valid UTF-8, else empty: outside text that can't be read counts as none.
[[nodiscard]] std::string_view utf8OrEmpty(std::string_view bytes);

}  // namespace tervix::platform::text
