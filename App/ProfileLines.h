#pragma once

#include <string_view>
#include <vector>

namespace tervix::app {

// The lines of a profile file's text, split at LF, CRLF and lone CR, so a file saved with
// CRLF line ends reads like its LF twin.
[[nodiscard]] std::vector<std::string_view> profileLines(std::string_view text);

// Whether a value may be written bare on a key line: a CR, LF or NUL would end the line
// early or hide what follows from the file's readers.
[[nodiscard]] bool fitsOnOneLine(std::string_view value);

}  // namespace tervix::app
