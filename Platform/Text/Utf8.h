#pragma once

#include <string_view>

namespace tervix::platform::text {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

}  // namespace tervix::platform::text
