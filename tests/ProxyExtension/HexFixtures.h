#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tervix::testing {

// Bytes from hex digits; blanks between them are ignored.
inline std::string hexBytes(std::string_view hex) {
    std::string out;
    int high = -1;
    for (const char c : hex) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The contents of a checked-in fixture file.
std::string fixture(const std::string& name);

}  // namespace tervix::testing
