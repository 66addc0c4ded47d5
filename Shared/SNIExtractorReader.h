/*
 * Keeps a cursor over a borrowed byte span that the SNI parser moves field by field; each read
 * yields a value or nothing rather than touching bytes past the end, so callers chain reads and
 * stop at the first empty result.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tervix::SNIExtractor::detail {

// A big-endian reader that tests every bound before it reads; a failed read leaves the
// position where it was.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

    [[nodiscard]] size_t pos() const { return pos_; }
    [[nodiscard]] size_t remaining() const { return data_.size() - pos_; }

    [[nodiscard]] std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    [[nodiscard]] std::optional<std::uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        // The first byte is the high one: bytes 0x01 0x02 give 258.
        const auto value = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return value;
    }
    [[nodiscard]] std::optional<std::uint32_t> u24() {
        if (remaining() < 3) return std::nullopt;
        const auto value = static_cast<std::uint32_t>(data_[pos_]) << 16 |
                           static_cast<std::uint32_t>(data_[pos_ + 1]) << 8 | data_[pos_ + 2];
        pos_ += 3;
        return value;
    }
    [[nodiscard]] bool skip(size_t n) {
        if (remaining() < n) return false;
        pos_ += n;
        return true;
    }
    [[nodiscard]] std::optional<std::span<const std::uint8_t>> bytes(size_t n) {
        if (remaining() < n) return std::nullopt;
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // Moves only forward, up to the end itself: an offset behind the cursor or past the data is
    // refused and leaves the cursor where it was.
    [[nodiscard]] bool advance(size_t offset) {
        if (offset < pos_ || offset > data_.size()) return false;
        pos_ = offset;
        return true;
    }

private:
    // Not owned: the bytes must outlive the reader and any span that bytes() handed out, which
    // views the same storage.
    std::span<const std::uint8_t> data_;
    size_t pos_ = 0;
};

}  // namespace tervix::SNIExtractor::detail
