/*
 * Turns the decoded policy, the raw policy text and the effective-settings file into the Guard
 * tab's GuardContent. guardContent depends only on its arguments, so a missing policy renders as
 * an empty one with placeholders. GuardTabModel forwards each watcher's change to its one signal
 * and builds content on demand with the current time.
 */
#include "App/Tabs/Guard/GuardTabModel.h"

#include "App/Tabs/Kit/RelativeTime.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app {

Hue originHue(const std::string& kind) {
    if (kind == "agent") return Hue::purple;
    if (kind == "group") return Hue::blue;
    if (kind == "tenant") return Hue::orange;
    // Any other kind, "default" included, is grey.
    return Hue::grey;
}

namespace {

template <typename T>
std::size_t countOf(const std::optional<std::vector<T>>& list) {
    // An absent list counts as zero.
    return list ? list->size() : 0;
}

std::size_t keyCount(const std::optional<AnyJSON>& value) {
    // An absent value or one that is not an object counts as zero keys.
    return value && value->kind == AnyJSON::Kind::object ? value->object.size() : 0;
}

// `config` when it is an object, even an empty one; else `guard_config` when it is one.
const std::map<std::string, AnyJSON>* hooksSettings(const GuardPolicyJSON& policy) {
    for (const auto* candidate : {&policy.config, &policy.guard_config})
        if (*candidate && (*candidate)->kind == AnyJSON::Kind::object) return &(*candidate)->object;
    return nullptr;
}

std::optional<GuardContent::Effective> effectiveSection(const std::optional<EffectiveGuardJSON>& effective) {
    // There is no effective section when the file is missing, has no origins, or has an empty
    // origins map.
    if (!effective || !effective->origins || effective->origins->empty()) return std::nullopt;
    GuardContent::Effective out;
    const auto counts = countByOrigin(*effective->origins);
    // Pills come in this fixed order. A kind outside these four gets no pill but still appears
    // among the overrides; for example, {x: agent, y: custom} gives one agent pill and lists both
    // settings.
    for (const char* kind : {"agent", "group", "tenant", "default"}) {
        const auto found = counts.find(kind);
        if (found != counts.end() && found->second > 0) out.pills.push_back({kind, found->second});
    }
    out.overrides = nonDefaultFields(*effective->origins);
    return out;
}

}  // namespace

GuardContent guardContent(const std::optional<GuardPolicyJSON>& policy,
                          const std::optional<platform::TimePoint>& lastLoaded,
                          const std::optional<EffectiveGuardJSON>& effective, const std::optional<std::string>& raw,
                          platform::TimePoint now) {
    const GuardPolicyJSON empty;
    // A missing policy is shown through an empty one, so every row below still renders.
    const GuardPolicyJSON& p = policy ? *policy : empty;
    GuardContent out;
    out.summary = {{
        {"Agent slug", p.agent_slug && !p.agent_slug->empty() ? *p.agent_slug : "—", false},
        {"Policy version", std::to_string(p.policy_version.value_or(0)), false},
        {"ETag", p.etag.value_or("—"), true},
        {"Last sync", relativeTime(lastLoaded, now), false},
    }};
    out.effective = effectiveSection(effective);
    // Settings are listed in the map's key order.
    if (const auto* settings = hooksSettings(p))
        for (const auto& [key, value] : *settings)
            out.hooksConfig.emplace_back(key, prettyValue(value));
    out.network = {{
        {"Blocked domains", p.block_domains.value_or(std::vector<std::string>{})},
        {"Blocked processes", p.block_processes.value_or(std::vector<std::string>{})},
        {"Allowed processes", p.allow_processes.value_or(std::vector<std::string>{})},
    }};
    out.otherFields = {{
        {"Blocked users", countOf(p.blocked_users)},
        {"Redirect rules", countOf(p.redirect_rules)},
        {"Cowork policy keys", keyCount(p.cowork_policy)},
        {"Claude Code hooks keys", keyCount(p.claude_code_hooks)},
    }};
    // The placeholder text stands in when the raw watcher holds no text.
    out.raw = raw.value_or(kNoRawFileText);
    return out;
}

GuardTabModel::GuardTabModel(FileWatcher<GuardPolicyJSON>& watcher, RawFileWatcher& rawWatcher,
                             FileWatcher<EffectiveGuardJSON>& effectiveWatcher, platform::Clock& clock)
    : watcher_(watcher), rawWatcher_(rawWatcher), effectiveWatcher_(effectiveWatcher), clock_(clock) {
    subscriptions_ = {watcher_.changed.subscribe([this] { changed.notify(); }),
                      rawWatcher_.changed.subscribe([this] { changed.notify(); }),
                      effectiveWatcher_.changed.subscribe([this] { changed.notify(); })};
}

GuardContent GuardTabModel::content() const {
    // The time is read at each call, so "Last sync" ages across calls.
    return guardContent(watcher_.value(), watcher_.lastLoaded(), effectiveWatcher_.value(), rawWatcher_.prettyJSON(),
                        clock_.now());
}

void GuardTabModel::refresh() {
    // Only the policy's two watchers are forced; the effective file waits for its own poll.
    watcher_.tick(true);
    rawWatcher_.tick(true);
}

std::string GuardTabModel::effectiveFileName() const {
    return std::string(platform::paths::fileName(effectiveWatcher_.url.path()));
}

}  // namespace tervix::app
