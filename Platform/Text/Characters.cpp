/*
 * Measures and cuts UTF-8 text by grapheme cluster, using an ICU character break iterator laid
 * over the UTF-8 bytes, and tests text for white space one code point at a time. characterBreaks
 * builds the UText and iterator pair that prefixCharacters and characterCount both walk. When ICU
 * cannot build it, prefixCharacters returns the whole text and characterCount returns the byte
 * count.
 */
#include "Platform/Text/Characters.h"

#include <memory>
#include <optional>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tervix::platform::text {
namespace {

// Lets unique_ptr close the UText that utext_openUTF8 opened.
struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

// A character break iterator over UTF-8 text, or none when ICU cannot make one.
struct CharacterBreaks {
    // Declared before `iterator`, so it is destroyed after the iterator that reads it.
    std::unique_ptr<UText, UTextCloser> text;
    std::unique_ptr<icu::BreakIterator> iterator;
};

std::optional<CharacterBreaks> characterBreaks(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 the iterator's positions are byte offsets, so the text is never converted.
    CharacterBreaks breaks{std::unique_ptr<UText, UTextCloser>(
                               utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status)),
                           nullptr};
    if (U_FAILURE(status)) return std::nullopt;
    // The root locale gives the same cluster rules whatever the user's locale.
    breaks.iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks.iterator) return std::nullopt;
    breaks.iterator->setText(breaks.text.get(), status);
    if (U_FAILURE(status)) return std::nullopt;
    return breaks;
}

}  // namespace

std::string_view prefixCharacters(std::string_view utf8, std::size_t count) {
    // Every character takes at least one byte, so short text needs no break iterator.
    if (utf8.size() <= count) return utf8;

    std::optional<CharacterBreaks> breaks = characterBreaks(utf8);
    if (!breaks) return utf8;
    icu::BreakIterator* characters = breaks->iterator.get();
    int32_t end = characters->first();
    // Each next() moves past one cluster: for "e" plus a combining acute accent (two bytes) then
    // "x", a count of 1 ends at byte 3.
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = characters->next();
        // Fewer clusters than `count` means the whole text already fits.
        if (next == icu::BreakIterator::DONE) return utf8;
        end = next;
    }
    return utf8.substr(0, static_cast<std::size_t>(end));
}

std::int64_t characterCount(std::string_view utf8) {
    std::optional<CharacterBreaks> breaks = characterBreaks(utf8);
    if (!breaks) return static_cast<std::int64_t>(utf8.size());
    std::int64_t count = 0;
    breaks->iterator->first();
    // Only boundaries after the one at offset 0 are counted, so empty text gives 0.
    while (breaks->iterator->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

bool isBlank(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT sets `c` negative on an ill-formed sequence, so broken text is never blank,
        // while empty text is.
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

}  // namespace tervix::platform::text
