#pragma once

#include <string>
#include <string_view>

// How API keys are hidden on the Trouble tab and in the diagnostics report.
namespace tervix::app::masking {

// The pattern of our own API keys: "tvx_sk_" or "tvx_pk_", then at least four of [A-Za-z0-9_-].
inline constexpr std::string_view kKeyPattern = "tvx_[sp]k_[A-Za-z0-9_-]{4,}";
inline constexpr std::string_view kBullets = "••••";

// Every key of our form replaced by its prefix and "••••"; the rest of the text unchanged.
[[nodiscard]] std::string maskKeys(std::string_view text);

// The profile file's text as shown: maskKeys, then the value of every "api_key" line, live or
// commented out with "#", that the pattern left alone (a key of another form, or ours cut short)
// shown whole as "••••".
[[nodiscard]] std::string maskProfileText(std::string_view text);

// A key on a profile card: "(missing)" when empty; up to twelve characters, one "•" each but at
// least four; longer ones as their first eight characters, "••••" and their last four.
[[nodiscard]] std::string maskProfileKey(std::string_view key);

}  // namespace tervix::app::masking
