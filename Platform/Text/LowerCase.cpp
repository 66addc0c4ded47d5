#include "Platform/Text/LowerCase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tervix::platform::text {

std::string lowercased(std::string_view utf8) {
    std::string out(utf8);
    const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
        std::string lowered;
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
            .toLower(icu::Locale::getRoot())
            .toUTF8String(lowered);
        return lowered;
    }
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace tervix::platform::text
