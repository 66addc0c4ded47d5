#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace tervix::app {

// The lines of a profile file's text, split at LF, CRLF and lone CR, so a file saved with
// CRLF line ends reads like its LF twin.
[[nodiscard]] std::vector<std::string_view> profileLines(std::string_view text);

// Whether a value may be written bare on a key line: a CR, LF or NUL would end the line
// early or hide what follows from the file's readers.
[[nodiscard]] bool fitsOnOneLine(std::string_view value);

// One key line inside a named section, as the doctor and the install status read the file:
// section name and key trimmed of blanks and tabs, the value also of double quotes at both ends.
struct QuotedKeyLine {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

// Calls `visit` for each key line of `text` in file order. Empty lines, "#" lines, lines
// without "=" and lines before the first "[name]" header are skipped.
void forEachQuotedKeyLine(std::string_view text, const std::function<void(const QuotedKeyLine&)>& visit);

}  // namespace tervix::app
