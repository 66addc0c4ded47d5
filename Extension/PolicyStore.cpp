#include "Extension/PolicyStore.h"

#include <utility>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/LowerCase.h"
#include "Platform/Text/Trim.h"
#include "Shared/PolicyPaths.h"
#include "Shared/Whitespace.h"

namespace tervix {
namespace json = platform::json;

namespace {

constexpr std::string_view kStatePolicyFile = "/private/tmp/dev.tervix.setup/policy.json";
constexpr std::string_view kLineBreaksAndSpaces = " \t\r\n\v\f";

std::string_view trimmedEntry(std::string_view text) {
    for (;;) {
        const std::string_view next = platform::text::trimmed(Whitespace::trimmed(text), kLineBreaksAndSpaces);
        if (next.size() == text.size()) return text;
        text = next;
    }
}

std::vector<std::string> entries(const json::Value& policy, std::string_view key, bool lowerCase) {
    std::vector<std::string> list;
    for (const auto& raw : json::getStringArray(policy, key).value_or(std::vector<std::string>{})) {
        const std::string_view entry = trimmedEntry(raw);
        if (entry.empty()) continue;
        list.push_back(lowerCase ? platform::text::lowercased(entry) : std::string(entry));
    }
    return list;
}

// Whether a host that is an address's text, or a name after one of its dots, can equal `entry`.
bool canNameAddress(std::string_view entry) {
    return entry.find(':') != std::string_view::npos ||
           entry.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

PolicyStore::PolicyStore()
    : PolicyStore(platform::paths::hostPath(kStatePolicyFile), PolicyPaths::appGroupPolicyURL()) {}

PolicyStore::PolicyStore(std::string statePolicyPath, std::optional<std::string> containerPolicyPath)
    : statePolicyPath_(std::move(statePolicyPath)), containerPolicyPath_(std::move(containerPolicyPath)) {}

PolicyStore& PolicyStore::shared() {
    static PolicyStore store;
    return store;
}

void PolicyStore::reloadIfChanged() {
    std::vector<Candidate> candidates = {{&statePolicyPath_, true}};
    if (containerPolicyPath_) candidates.push_back({&*containerPolicyPath_, false});
    for (const auto& candidate : candidates) {
        const auto stamp = platform::fs::fileStamp(*candidate.path);
        if (!stamp) continue;
        {
            std::lock_guard guard(lock_);
            if (candidate.sharedFolder && untrustedStamp_ == stamp) continue;
            // Later candidates are not looked at, even when newer.
            if (stamp->mtimeNanoseconds <= loadedAt_) return;
        }
        if (load(candidate, *stamp) == LoadResult::handled) return;
    }
}

PolicyStore::LoadResult PolicyStore::load(const Candidate& candidate, const platform::fs::FileStamp& stamp) {
    std::optional<std::string> text;
    if (candidate.sharedFolder) {
        auto file = platform::fs::readSharedFile(*candidate.path, logger_);
        // A file another user could have planted counts as no file in that place; the reader
        // has logged why.
        if (file.ignored) {
            std::lock_guard guard(lock_);
            untrustedStamp_ = stamp;
            return LoadResult::untrusted;
        }
        text = std::move(file.text);
    } else {
        text = platform::fs::readFile(*candidate.path);
    }
    if (!text) {
        logger_.error("policy.json parse failed: %{public}s", "The file “policy.json” couldn’t be opened.");
        return LoadResult::handled;
    }
    const auto policy = json::parse(*text);
    if (!policy) {
        logger_.error("policy.json parse failed: %{public}s",
                      "The data couldn’t be read because it isn’t in the correct format.");
        return LoadResult::handled;
    }
    if (!policy->is_object()) {
        logger_.error("policy.json not a dict — leaving previous rules in place");
        return LoadResult::handled;
    }
    auto lists = std::make_shared<Lists>();
    lists->blockedDomains = entries(*policy, "block_domains", true);
    lists->blockedProcesses = entries(*policy, "block_processes", false);
    lists->domainPlaces.reserve(lists->blockedDomains.size());
    for (size_t i = 0; i < lists->blockedDomains.size(); ++i) {
        lists->domainPlaces.try_emplace(lists->blockedDomains[i], i);
        lists->namesAddresses = lists->namesAddresses || canNameAddress(lists->blockedDomains[i]);
    }
    for (const auto& entry : lists->blockedProcesses)
        lists->lowerProcesses.push_back(platform::text::lowercased(entry));
    const size_t domainCount = lists->blockedDomains.size();
    const size_t processCount = lists->blockedProcesses.size();
    if (afterRead_) afterRead_();
    {
        std::lock_guard guard(lock_);
        // Checked again here: a reader of a newer file may have published while this one read.
        if (stamp.mtimeNanoseconds <= loadedAt_) return LoadResult::handled;
        lists_ = std::move(lists);
        loadedAt_ = stamp.mtimeNanoseconds;
    }
    logger_.info("Loaded policy: %{public}ld domains, %{public}ld processes", domainCount, processCount);
    return LoadResult::handled;
}

PolicyStore::Blocks PolicyStore::blocks() {
    reloadIfChanged();
    std::lock_guard guard(lock_);
    return {!lists_->blockedDomains.empty(), lists_->namesAddresses, !lists_->blockedProcesses.empty()};
}

PolicyDecision PolicyStore::decide(std::string_view host, std::string_view process) {
    return decide(host, [process] { return std::string(process); });
}

PolicyDecision PolicyStore::decide(std::string_view host, const std::function<std::string()>& process) {
    reloadIfChanged();
    std::shared_ptr<const Lists> lists;
    {
        std::lock_guard guard(lock_);
        lists = lists_;
    }
    // The host itself, then the name after each of its dots; of the entries found, the first
    // in the file gives the reason.
    const std::string h = platform::text::lowercased(host);
    std::optional<size_t> first;
    for (size_t from = 0; from != std::string::npos;) {
        const auto found = lists->domainPlaces.find(h.substr(from));
        if (found != lists->domainPlaces.end() && (!first || found->second < *first)) first = found->second;
        const size_t dot = h.find('.', from);
        from = dot == std::string::npos ? dot : dot + 1;
    }
    if (first) return PolicyDecision::block("blocked_domain=" + lists->blockedDomains[*first]);
    if (lists->lowerProcesses.empty()) return PolicyDecision::allow();
    const std::string p = platform::text::lowercased(process());
    for (size_t i = 0; i < lists->lowerProcesses.size(); ++i) {
        if (p.find(lists->lowerProcesses[i]) != std::string::npos)
            return PolicyDecision::block("blocked_process=" + lists->blockedProcesses[i]);
    }
    return PolicyDecision::allow();
}

void PolicyStore::setAfterReadForTesting(std::function<void()> hook) {
    afterRead_ = std::move(hook);
}

}  // namespace tervix
