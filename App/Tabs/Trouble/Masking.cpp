#include "App/Tabs/Trouble/Masking.h"

#include <algorithm>
#include <optional>

#include "Platform/Regex/Regex.h"
#include "Platform/Text/Characters.h"
#include "Platform/Text/Trim.h"

namespace tervix::app::masking {
namespace {

using platform::text::trimmed;

constexpr std::string_view kKeyPrefixes[] = {"tvx_sk_", "tvx_pk_"};

// The run after the prefix, found with the prefix behind it: replacing only the run gives the
// same text as replacing the whole match with its prefix and the bullets, with a literal
// replacement.
const std::optional<platform::Regex>& keyRun() {
    static const auto pattern = platform::Regex::compile("(?<=tvx_[sp]k_)[A-Za-z0-9_\\-]{4,}");
    return pattern;
}

// A value the key pattern has already masked: one prefix and the bullets, nothing else.
bool maskedByPattern(std::string_view value) {
    return std::any_of(std::begin(kKeyPrefixes), std::end(kKeyPrefixes), [&](std::string_view prefix) {
        return value.size() == prefix.size() + kBullets.size() && value.starts_with(prefix) &&
               value.ends_with(kBullets);
    });
}

// The value of an "api_key" line, as a span of `line`, with the double quotes around it left
// in place; nothing for any other line. A commented-out key line counts too: the old key in it
// is usually still a live one.
std::optional<std::string_view> apiKeyValue(std::string_view line) {
    std::string_view text = trimmed(line);
    text.remove_prefix(std::min(text.find_first_not_of(" \t#"), text.size()));
    const auto equals = text.find('=');
    if (equals == std::string_view::npos || trimmed(text.substr(0, equals)) != "api_key") return std::nullopt;
    std::string_view value = trimmed(text.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

}  // namespace

std::string maskKeys(std::string_view text) {
    const auto& pattern = keyRun();
    if (!pattern) return std::string(kBullets);
    auto replaced = pattern->replaceAll(text, kBullets);
    // A search that ran out of time may have left keys behind: show nothing of the text then.
    if (replaced.timedOut) return std::string(kBullets);
    return std::move(replaced.text);
}

std::string maskProfileText(std::string_view text) {
    const std::string masked = maskKeys(text);
    std::string out;
    out.reserve(masked.size());
    size_t start = 0;
    while (start <= masked.size()) {
        // Lines end at LF or CR, as the profile file's readers split them.
        const size_t end = std::min(masked.find_first_of("\r\n", start), masked.size());
        const std::string_view line = std::string_view(masked).substr(start, end - start);
        const auto value = apiKeyValue(line);
        if (value && !value->empty() && !maskedByPattern(*value)) {
            const size_t at = static_cast<size_t>(value->data() - line.data());
            out.append(line.substr(0, at)).append(kBullets).append(line.substr(at + value->size()));
        } else {
            out.append(line);
        }
        if (end == masked.size()) break;
        out.push_back(masked[end]);
        start = end + 1;
    }
    return out;
}

std::string maskProfileKey(std::string_view key) {
    if (key.empty()) return "(missing)";
    const auto count = static_cast<size_t>(platform::text::characterCount(key));
    if (count <= 12) {
        std::string bullets;
        for (size_t i = 0; i < std::max<size_t>(count, 4); ++i)
            bullets += "•";
        return bullets;
    }
    const std::string_view head = platform::text::prefixCharacters(key, 8);
    const std::string_view tail = key.substr(platform::text::prefixCharacters(key, count - 4).size());
    return std::string(head) + std::string(kBullets) + std::string(tail);
}

}  // namespace tervix::app::masking
