#include "Platform/Text/Characters.h"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

namespace tervix::platform::text {
namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

std::string_view prefixCharacters(std::string_view utf8, std::size_t count) {
    // Every character takes at least one byte, so short text needs no break iterator.
    if (utf8.size() <= count) return utf8;

    UErrorCode status = U_ZERO_ERROR;
    // Over UTF-8 the iterator's positions are byte offsets, so the text is never converted.
    std::unique_ptr<UText, UTextCloser> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status));
    if (U_FAILURE(status)) return utf8;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) return utf8;
    characters->setText(text.get(), status);
    if (U_FAILURE(status)) return utf8;

    int32_t end = characters->first();
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t next = characters->next();
        if (next == icu::BreakIterator::DONE) return utf8;
        end = next;
    }
    return utf8.substr(0, static_cast<std::size_t>(end));
}

}  // namespace tervix::platform::text
