#pragma once

#include <exception>

namespace tervix {

// The one failure of HPACK decoding; the stream assembler catches it and keeps its defaults.
struct HPACKError : std::exception {
    [[nodiscard]] const char* what() const noexcept override { return "malformed HPACK header block"; }
};

}  // namespace tervix
