#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tests/support/Hex.h"

namespace tervix::testing {

// Bytes from hex digits; blanks between them are ignored.
inline std::string hexBytes(std::string_view hex) {
    const auto bytes = fromHex(hex);
    return std::string(bytes.begin(), bytes.end());
}

inline std::span<const std::uint8_t> asBytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The contents of a checked-in fixture file.
std::string fixture(const std::string& name);

}  // namespace tervix::testing
