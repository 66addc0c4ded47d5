#include "Shared/ProfileFile.h"

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Text/Trim.h"
#include "Platform/Text/Utf8.h"
#include "Shared/Whitespace.h"

namespace tervix::ProfileFile {

Sections parse(std::string_view text) {
    Sections sections;
    Section* current = nullptr;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Whitespace::trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            current = &sections[std::string(Whitespace::trimmed(line.substr(1, line.size() - 2)))];
            current->clear();
            continue;
        }
        const size_t equals = line.find('=');
        if (current == nullptr || equals == std::string_view::npos) continue;
        const std::string_view rawValue = Whitespace::trimmed(line.substr(equals + 1));
        (*current)[std::string(Whitespace::trimmed(line.substr(0, equals)))] =
            std::string(platform::text::trimmed(rawValue, "\""));
    }
    return sections;
}

std::optional<Sections> read(const std::string& path) {
    const auto text = platform::fs::readFile(path);
    if (!text || !platform::text::isValidUtf8(*text)) return std::nullopt;
    return parse(*text);
}

std::optional<std::string> value(const Section& section, std::string_view key) {
    const auto found = section.find(key);
    if (found == section.end()) return std::nullopt;
    return found->second;
}

}  // namespace tervix::ProfileFile
