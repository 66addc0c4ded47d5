#pragma once

#include <cstdint>
#include <vector>

#include <unicode/unistr.h>

#include "ProxyExtension/Capture/DLP.h"

namespace tervix::DLP::detail {

// A match as UTF-16 offsets into the text.
struct Span {
    std::int32_t start = 0;
    std::int32_t end = 0;
};

struct Scan {
    std::vector<Span> spans;  // in text order, not overlapping
    bool timedOut = false;
};

// Every match of one rule in `text`.
[[nodiscard]] Scan scan(const Pattern& rule, const icu::UnicodeString& text, std::int32_t timeLimit);

}  // namespace tervix::DLP::detail
