/*
 * Lower-cases and upper-cases UTF-8 text. Both public functions share withCase, which chooses its
 * road by whether every byte is below 0x80.
 */
#include "Platform/Text/LowerCase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tervix::platform::text {

namespace {

// ASCII text takes the fast road; anything else goes through ICU's locale-free mapping.
std::string withCase(std::string_view utf8, bool upper) {
    std::string out(utf8);
    const bool ascii = std::all_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // ICU's full mapping can change the length ("ß" to "SS"), so the result is built fresh instead
    // of edited in place.
    if (!ascii) {
        std::string changed;
        icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
        (upper ? text.toUpper(icu::Locale::getRoot()) : text.toLower(icu::Locale::getRoot())).toUTF8String(changed);
        return changed;
    }
    const char from = upper ? 'a' : 'A';
    for (char& c : out)
        if (c >= from && c <= from + 25) c = static_cast<char>(c ^ 0x20);
    return out;
}

}  // namespace

std::string lowercased(std::string_view utf8) {
    return withCase(utf8, false);
}

std::string uppercased(std::string_view utf8) {
    return withCase(utf8, true);
}

}  // namespace tervix::platform::text
