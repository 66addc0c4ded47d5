#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Regex/Regex.h"

namespace tervix {

// What stands in for redacted text of the kind `name`: "[REDACTED_<NAME>]".
[[nodiscard]] std::string redactionPlaceholder(std::string_view name);

// The matches of an e-mail address expression whose local part is a run of [A-Za-z0-9._%+-]
// ending at "@", tried only where such a run begins, or where the previous match ended inside
// one. Every later start in a run meets the same "@" and the same domain, so it fails when the
// first one fails: the scan stays linear where a search retries at every place of a long run.
[[nodiscard]] platform::RegexMatches scanAddresses(const platform::Regex& pattern, const platform::RegexSubject& text,
                                                   std::int32_t timeLimit);

}  // namespace tervix
