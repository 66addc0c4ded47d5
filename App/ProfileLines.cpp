/*
 * Splits profile text into lines at any line ending, and tests whether a value can sit on one
 * line.
 */
#include "App/ProfileLines.h"

namespace tervix::app {

std::vector<std::string_view> profileLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // CRLF counts as one break, so "a\r\nb" gives "a","b", while "a\r\rb" gives "a","","b".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // The tail is always added, so "a\n" yields "a" and "", and empty text yields one empty line.
    lines.push_back(text.substr(start));
    return lines;
}

bool fitsOnOneLine(std::string_view value) {
    // The explicit length 3 keeps the NUL in the set, where a plain C string would end before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace tervix::app
