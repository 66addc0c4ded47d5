#include "Shared/ProcessLookup.h"

#include <array>
#include <cstring>
#include <vector>

#include "Platform/Process/ProcessPath.h"
#include "Platform/Regex/Regex.h"
#include "Platform/Text/LowerCase.h"

namespace tervix::ProcessLookup {
namespace {

constexpr size_t kTokenSize = 32;
constexpr size_t kPidOffset = 20;

// Folders that only say where an executable sits, never whose it is.
constexpr std::array<std::string_view, 13> kSkippableAncestors = {
    "versions",   "bin",     "sbin",    "libexec", "macos", "resources", "contents",
    "frameworks", "plugins", "helpers", "current", "share", "lib"};

bool isSkippable(std::string_view piece) {
    const std::string lower = platform::text::lowercased(piece);
    for (auto skippable : kSkippableAncestors)
        if (lower == skippable) return true;
    return false;
}

bool isVersionLeaf(std::string_view leaf) {
    // Nearly every executable's name starts with a letter, and no ASCII character but a digit
    // can start a match: those names are settled without the costly regular expression.
    const auto first = static_cast<unsigned char>(leaf.front());
    if (first < 0x80 && (first < '0' || first > '9')) return false;
    static const auto pattern = platform::Regex::compile(R"(^\d+\.\d+(\.\d+)?$)");
    return pattern && pattern->find(leaf) == platform::MatchResult::Match;
}

}  // namespace

std::optional<std::string> name(std::span<const std::uint8_t> auditToken) {
    if (auditToken.size() != kTokenSize) return std::nullopt;
    std::int32_t pid = 0;
    std::memcpy(&pid, auditToken.data() + kPidOffset, sizeof pid);
    if (pid <= 0) return std::nullopt;
    std::array<char, platform::kProcPidPathMaxSize> buffer{};
    if (platform::procPidPath(pid, buffer.data(), platform::kProcPidPathMaxSize) <= 0) return std::nullopt;
    return humanReadableName(buffer.data());
}

std::string humanReadableName(std::string_view path) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (pieces.empty()) return std::string(path);
    const auto leaf = pieces.back();
    if (!isVersionLeaf(leaf)) return std::string(leaf);
    for (size_t i = pieces.size() - 1; i-- > 0;) {
        if (!isSkippable(pieces[i])) return std::string(pieces[i]) + "/" + std::string(leaf);
    }
    return std::string(leaf);
}

}  // namespace tervix::ProcessLookup
