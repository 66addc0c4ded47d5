#pragma once

#include <string>
#include <string_view>
#include <vector>

// Outside values (from files and servers) joined with other text: each sits between U+2068 FIRST
// STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, so bidirectional controls in it (an
// unclosed U+202E) reorder only the value itself, never the text beside it.
namespace tervix::app {

// An empty value has nothing to isolate and adds nothing.
[[nodiscard]] inline std::string isolated(std::string_view value) {
    if (value.empty()) return {};
    return "\u2068" + std::string(value) + "\u2069";
}

// The non-empty parts joined by `separator`, each isolated; a part alone is shown as it is.
[[nodiscard]] inline std::string joinedIsolated(const std::vector<std::string_view>& parts,
                                                std::string_view separator) {
    std::vector<std::string_view> present;
    for (const std::string_view part : parts)
        if (!part.empty()) present.push_back(part);
    if (present.size() == 1) return std::string(present.front());
    std::string out;
    for (const std::string_view part : present)
        out += (out.empty() ? "" : std::string(separator)) + isolated(part);
    return out;
}

}  // namespace tervix::app
