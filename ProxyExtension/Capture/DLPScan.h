#pragma once

#include <cstdint>

#include "Platform/Regex/Regex.h"
#include "ProxyExtension/Capture/DLP.h"

namespace tervix::DLP::detail {

// Every match of one rule in `text`, as UTF-16 offsets.
[[nodiscard]] platform::RegexMatches scan(const Pattern& rule, const platform::RegexSubject& text,
                                          std::int32_t timeLimit);

}  // namespace tervix::DLP::detail
