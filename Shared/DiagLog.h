#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tervix::DiagLog {

// Appends "HH:mm:ss.SSS [tag] message" to diag.log in the shared state folder. Returns at
// once; lines are written in call order on the diagnostic queue, and every failure is silent.
void log(std::string_view tag, std::string_view message);

// The file's host path and its size cap: past the cap the file moves to diag.log.1.
[[nodiscard]] std::string path();
inline constexpr std::uint64_t kDefaultSizeCap = 10 * 1024 * 1024;
void setSizeCap(std::uint64_t bytes);

// Waits until every line logged so far has been written (tests and orderly exits).
void flush();

}  // namespace tervix::DiagLog
