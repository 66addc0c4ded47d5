#include "Shared/Redaction.h"

#include <cctype>

#include "Platform/Regex/AnchoredScan.h"

namespace tervix {
namespace {

bool isLocalPartChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'_' ||
           c == u'%' || c == u'+' || c == u'-';
}

}  // namespace

std::string redactionPlaceholder(std::string_view name) {
    std::string out = "[REDACTED_";
    for (const char c : name)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += "]";
    return out;
}

platform::RegexMatches scanAddresses(const platform::Regex& pattern, const platform::RegexSubject& text,
                                     std::int32_t timeLimit) {
    const char16_t* chars = text.utf16().data();
    const auto length = static_cast<std::int32_t>(text.utf16().size());
    return platform::findAllAt(pattern, text, timeLimit, [&](std::int32_t at, std::int32_t lastEnd) {
        for (std::int32_t sign = at; sign < length; ++sign) {
            if (chars[sign] != u'@') continue;
            std::int32_t start = sign;
            while (start > lastEnd && isLocalPartChar(chars[start - 1]))
                --start;
            if (start >= at && start < sign) return start;
        }
        return length;
    });
}

}  // namespace tervix
