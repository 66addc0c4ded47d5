#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tervix::coworkwatcher {

// The complete lines of an open transcript between two offsets, read in bounded chunks: a large
// backlog never sits in memory whole, and a pass that stops at a line reads little past it.
class TranscriptLines {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;
    // A longer line is passed over unread: one record must not take the memory of a backlog.
    static constexpr std::size_t kMaxLine = std::size_t{16} << 20;

    struct Line {
        std::string_view bytes;   // without its "\n"; empty when oversized; valid until next()
        std::int64_t length = 0;  // what it takes in the file, "\n" included
        bool oversized = false;   // longer than kMaxLine
    };

    TranscriptLines(int fd, std::int64_t from, std::int64_t to);

    // The next complete line; nothing at `to`, before an unterminated last line, or when a
    // read failed (then failed() is true).
    [[nodiscard]] std::optional<Line> next();
    [[nodiscard]] bool failed() const { return failed_; }

private:
    // Drops the lines already handed out and appends the next chunk; false when none is left.
    bool fill();

    int fd_;
    std::int64_t readAt_;
    std::int64_t to_;
    std::string buffer_;
    std::size_t start_ = 0;     // first byte of the next line in buffer_
    std::size_t scanned_ = 0;   // bytes of buffer_ known to hold no "\n" after start_
    std::int64_t skipped_ = 0;  // bytes of an oversized line dropped so far
    bool skipping_ = false;
    bool failed_ = false;
};

}  // namespace tervix::coworkwatcher
