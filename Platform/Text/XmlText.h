#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::text {

// Text as XML character data, for values (paths, labels) written into a property list: one
// holding "&" or "<" would otherwise break the list, and markup in it could add keys of its own.
[[nodiscard]] inline std::string xmlEscaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace tervix::platform::text
