#include "CoworkWatcher/TranscriptLines.h"

#include <algorithm>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::coworkwatcher {

TranscriptLines::TranscriptLines(int fd, std::int64_t from, std::int64_t to) : fd_(fd), readAt_(from), to_(to) {}

std::optional<TranscriptLines::Line> TranscriptLines::next() {
    while (true) {
        const std::size_t newline = buffer_.find('\n', scanned_);
        if (newline != std::string::npos) {
            const auto length = static_cast<std::int64_t>(newline + 1 - start_);
            Line line{std::string_view(buffer_).substr(start_, newline - start_), length, false};
            if (skipping_ || line.bytes.size() > kMaxLine) line = Line{{}, skipped_ + length, true};
            skipping_ = false;
            skipped_ = 0;
            start_ = scanned_ = newline + 1;
            return line;
        }
        scanned_ = buffer_.size();
        if (buffer_.size() - start_ > kMaxLine) {
            skipping_ = true;
            skipped_ += static_cast<std::int64_t>(buffer_.size() - start_);
            buffer_.clear();
            start_ = scanned_ = 0;
        }
        if (!fill()) return std::nullopt;
    }
}

bool TranscriptLines::fill() {
    if (readAt_ >= to_) return false;
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kChunk), to_ - readAt_));
    const auto chunk = platform::fs::readAt(fd_, readAt_, want);
    if (!chunk) {
        failed_ = true;
        return false;
    }
    buffer_ += *chunk;
    readAt_ += static_cast<std::int64_t>(chunk->size());
    // Shorter than asked: it shrank since its size was read, and what is there is all there is.
    if (chunk->size() < want) to_ = readAt_;
    return !chunk->empty();
}

}  // namespace tervix::coworkwatcher
