#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tervix::testing {

// Bytes from hexadecimal text as RFCs print it: anything but hex digits (blanks, line feeds) is
// skipped.
[[nodiscard]] std::vector<std::uint8_t> fromHex(std::string_view text);

}  // namespace tervix::testing
