#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervix {

// The bytes of a transcript from a start offset to its end, read without touching the part
// before the offset (a transcript grows for the whole session).
struct TranscriptTail {
    std::string bytes;
    std::int64_t start = 0;  // file offset of the first byte
    // The first piece is the rest of a line the previous read already took in.
    bool dropFirstPiece = false;

    // Nothing when the file is missing or cannot be read (logged). An offset of 0 or below, or
    // past the end of a file that shrank, reads the whole file.
    [[nodiscard]] static std::optional<TranscriptTail> read(const std::string& path, std::int64_t startOffset);
};

}  // namespace tervix
