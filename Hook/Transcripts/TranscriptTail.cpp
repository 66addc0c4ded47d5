#include "Hook/Transcripts/TranscriptTail.h"

#include <cerrno>

#include "Hook/Transcripts/Transcript.h"
#include "Platform/FileSystem/FileSystem.h"

namespace tervix {

std::optional<TranscriptTail> TranscriptTail::read(const std::string& path, std::int64_t startOffset) {
    namespace fs = platform::fs;
    const platform::UniqueFd fd = fs::openRegularFile(path);
    if (!fd && errno == ENOENT) {
        Transcript::logger().error("transcript not found: %s", path);
        return std::nullopt;
    }
    const std::optional<std::int64_t> size = fd ? fs::fileSize(fd.get()) : std::nullopt;
    if (!size) {
        Transcript::logger().error("transcript read failed: %s", path);
        return std::nullopt;
    }

    TranscriptTail tail;
    if (startOffset >= 1 && startOffset <= *size) {
        const auto before = fs::readAt(fd.get(), startOffset - 1, 1);
        if (!before) {
            Transcript::logger().error("transcript read failed: %s", path);
            return std::nullopt;
        }
        tail.start = startOffset;
        // Only an offset inside a line leaves a piece that was already counted.
        tail.dropFirstPiece = *before != "\n";
    } else {
        // A file shorter than the offset was rewritten; its first line is treated as already seen.
        tail.dropFirstPiece = startOffset >= 1;
    }
    auto bytes = fs::readAt(fd.get(), tail.start, static_cast<std::size_t>(*size - tail.start));
    if (!bytes) {
        Transcript::logger().error("transcript read failed: %s", path);
        return std::nullopt;
    }
    tail.bytes = std::move(*bytes);
    return tail;
}

}  // namespace tervix
