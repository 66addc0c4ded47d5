#pragma once

#include <string>
#include <string_view>

namespace tervix::Utf8Text {

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool isValid(std::string_view bytes);

// The bytes as UTF-8 text, each ill-formed sequence (its maximal subpart) replaced by U+FFFD.
[[nodiscard]] std::string repaired(std::string_view bytes);

// The bytes when they are valid UTF-8, else empty: outside text that can't be read counts as none.
[[nodiscard]] std::string_view orEmpty(std::string_view bytes);

}  // namespace tervix::Utf8Text
