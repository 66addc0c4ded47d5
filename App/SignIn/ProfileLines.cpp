/*
 * Splits profile text into lines and reads its key lines; every view returned points into the
 * caller's text, which must outlive it.
 */
#include "App/SignIn/ProfileLines.h"

#include <optional>

namespace tervix::app {
namespace {

std::string_view trimBlanks(std::string_view text, std::string_view blanks = " \t") {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::vector<std::string_view> profileLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.push_back(text.substr(start, i - start));
        // A CR directly followed by LF is one line end. Example: "a\r\nb\rc\n" gives a, b, c and a
        // final empty line; empty text gives one empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    lines.push_back(text.substr(start));
    return lines;
}

bool fitsOnOneLine(std::string_view value) {
    // The explicit length 3 puts the NUL in the set; a view built from the literal alone would
    // stop before it.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void forEachQuotedKeyLine(std::string_view text, const std::function<void(const QuotedKeyLine&)>& visit) {
    std::optional<std::string_view> section;
    for (const std::string_view raw : profileLines(text)) {
        const std::string_view line = trimBlanks(raw);
        if (line.empty() || line.starts_with('#')) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // A "[]" header still sets a section, named "", whose keys are visited.
            section = trimBlanks(line.substr(1, line.size() - 2));
            continue;
        }
        const size_t equals = line.find('=');
        if (!section || equals == std::string_view::npos) continue;
        // Quotes go after blanks, any number from each end and unbalanced ones too: "x" with
        // quotes, or ""x, both give x.
        visit({*section, trimBlanks(line.substr(0, equals)), trimBlanks(trimBlanks(line.substr(equals + 1)), "\"")});
    }
}

}  // namespace tervix::app
