#include "ProxyExtension/Capture/CaptureQueueText.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace tervix::CaptureQueueText {

bool isBlank(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::int64_t characterCount(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !utext || !breaks) return static_cast<std::int64_t>(text.size());
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) return static_cast<std::int64_t>(text.size());
    std::int64_t count = 0;
    breaks->first();
    while (breaks->next() != icu::BreakIterator::DONE)
        ++count;
    return count;
}

std::vector<DLP::Finding> mergeFindings(std::span<const DLP::Finding> request, std::span<const DLP::Finding> response) {
    std::vector<DLP::Finding> out;
    for (const auto list : {request, response}) {
        for (const DLP::Finding& finding : list) {
            auto it =
                std::find_if(out.begin(), out.end(), [&](const DLP::Finding& f) { return f.type == finding.type; });
            if (it == out.end()) {
                out.push_back(finding);
            } else {
                it->count += finding.count;
            }
        }
    }
    return out;
}

}  // namespace tervix::CaptureQueueText
