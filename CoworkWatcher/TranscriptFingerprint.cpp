#include "CoworkWatcher/TranscriptFingerprint.h"

#include <algorithm>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/TLS/Crypto.h"

namespace tervix::coworkwatcher::TranscriptFingerprint {
namespace {

std::optional<std::string> readWhole(int fd, std::int64_t from, std::size_t length) {
    auto bytes = platform::fs::readAt(fd, from, length);
    if (!bytes || bytes->size() != length) return std::nullopt;
    return bytes;
}

// The last line of `before` with its "\n": what follows the last "\n" ahead of its final byte.
std::string_view lastLineOf(std::string_view before) {
    if (before.size() < 2) return before;
    const std::size_t newline = before.rfind('\n', before.size() - 2);
    return newline == std::string_view::npos ? before : before.substr(newline + 1);
}

std::string_view lastWindowOf(std::string_view bytes) {
    return bytes.substr(bytes.size() - std::min(bytes.size(), kWindow));
}

}  // namespace

std::optional<std::string> at(int fd, std::int64_t offset, std::optional<std::string_view> lastLine) {
    if (offset < 0) return std::nullopt;
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(offset, kWindow));
    const auto head = readWhole(fd, 0, length);
    if (!head) return std::nullopt;
    std::string tail;
    if (lastLine) {
        tail = lastWindowOf(*lastLine);
    } else {
        const auto before = readWhole(fd, offset - static_cast<std::int64_t>(length), length);
        if (!before) return std::nullopt;
        tail = lastLineOf(*before);
    }
    // The head's length first, so no other split of the same bytes gives the same input.
    return platform::crypto::sha256Hex(std::to_string(head->size()) + ":" + *head + tail);
}

}  // namespace tervix::coworkwatcher::TranscriptFingerprint
