#pragma once

#include <string>
#include <string_view>
#include <vector>

// Outside values (from files and servers) joined with other text: each sits between U+2068 FIRST
// STRONG ISOLATE and U+2069 POP DIRECTIONAL ISOLATE, so bidirectional text in it reorders only
// the value itself, never the text beside it. The directional controls in the value are shown
// as their code points ("<U+202E>"): a U+2069 of its own would close our isolate early and let
// an override after it reorder the rest of the line, and within the value an override or a mark
// would still disguise it (a file name's extension).
namespace tervix::app {

// The value with every directional control (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) written as "<U+XXXX>"; other text, and bytes that are no UTF-8, as they are.
[[nodiscard]] std::string withVisibleDirectionalControls(std::string_view value);

// An empty value has nothing to isolate and adds nothing.
[[nodiscard]] inline std::string isolated(std::string_view value) {
    if (value.empty()) return {};
    return "\u2068" + withVisibleDirectionalControls(value) + "\u2069";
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
