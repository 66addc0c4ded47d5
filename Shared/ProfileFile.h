#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

// The user's profile file (~/.tervix/config) as the agents read it: "[name]" headers and
// "key = value" entries, line feeds only, "#" comments only. Each agent applies its own order of
// sections on top of these rules.
namespace tervix::ProfileFile {

using Section = std::map<std::string, std::string, std::less<>>;
using Sections = std::map<std::string, Section, std::less<>>;

// Entries before the first header are ignored; a header that comes again starts its section
// afresh; a header with text after its "]" is an ordinary line; a carriage return is not a line
// break; every double quote at either end of a value goes.
[[nodiscard]] Sections parse(std::string_view text);

// The file's sections, or nothing when it is missing, unreadable or not UTF-8.
[[nodiscard]] std::optional<Sections> read(const std::string& path);

// The value of `key` in `section`, possibly empty; nothing when the key is absent.
[[nodiscard]] std::optional<std::string> value(const Section& section, std::string_view key);

}  // namespace tervix::ProfileFile
