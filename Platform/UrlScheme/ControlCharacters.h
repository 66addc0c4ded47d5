#pragma once

#include <string_view>

namespace tervix::platform::urlscheme {

// Whether `text` holds an ASCII control character (line ends, tabs, NUL, DEL among them).
[[nodiscard]] constexpr bool hasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

}  // namespace tervix::platform::urlscheme
