#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What tells whether a transcript still holds the bytes its offset was counted in: a hash of its
// first 4 KiB and of the line that ends at the offset (its last 4 KiB when longer). Appending
// leaves both alone; a transcript written anew changes them, and a copy of it put in its place
// does not.
namespace tervix::coworkwatcher::TranscriptFingerprint {

inline constexpr std::size_t kWindow = 4096;

// The fingerprint of the open file at `offset`, its last line as read now or, when given, as a
// pass read it (the line and its "\n"), so a file rewritten since cannot pass for the one read.
// Nothing when the bytes before the offset cannot all be read.
[[nodiscard]] std::optional<std::string> at(int fd, std::int64_t offset,
                                            std::optional<std::string_view> lastLine = std::nullopt);

}  // namespace tervix::coworkwatcher::TranscriptFingerprint
