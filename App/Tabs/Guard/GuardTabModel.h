#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "App/Tabs/Guard/EffectiveGuardJSON.h"
#include "App/Tabs/Guard/GuardPolicyJSON.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/FileWatcher.h"
#include "App/Tabs/Kit/Hue.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

inline constexpr const char* kGuardPolicyPath = "/private/tmp/dev.tervix.setup/policy.json";
inline constexpr const char* kNoOverridesText = "(no overrides — defaults in effect)";
inline constexpr const char* kNoEffectiveText =
    "No effective config file yet. Once the controlplane redeploys with /v1/guard/effective and the poller syncs "
    "(within 60s), this section will populate.";
inline constexpr const char* kNoRawFileText = "(no file yet)";

// An origin kind's colour: agent purple, group blue, tenant orange, anything else grey.
[[nodiscard]] Hue originHue(const std::string& kind);

// What the Guard tab shows, drawn from the watchers' current state.
struct GuardContent {
    struct Stat {
        std::string label;
        std::string value;
        bool mono = false;
    };
    struct OriginPill {
        std::string kind;
        std::optional<int> count;
    };
    struct Effective {
        std::vector<OriginPill> pills;  // agent, group, tenant, default: those counted
        std::vector<std::pair<std::string, std::string>> overrides;
    };
    struct ListRow {
        std::string title;
        std::vector<std::string> items;
    };
    struct CountRow {
        std::string label;
        std::size_t count = 0;
    };

    std::array<Stat, 4> summary;
    std::optional<Effective> effective;                            // nothing: the no-effective-file text
    std::vector<std::pair<std::string, std::string>> hooksConfig;  // key, prettyValue
    std::array<ListRow, 3> network;
    std::array<CountRow, 4> otherFields;
    std::string raw;
};

[[nodiscard]] GuardContent guardContent(const std::optional<GuardPolicyJSON>& policy,
                                        const std::optional<platform::TimePoint>& lastLoaded,
                                        const std::optional<EffectiveGuardJSON>& effective,
                                        const std::optional<std::string>& raw, platform::TimePoint now);

// The Guard tab's state: the policy mirror watched twice (decoded and raw) and the effective
// settings. Whatever one watcher publishes is passed on as one change.
class GuardTabModel {
public:
    GuardTabModel(FileWatcher<GuardPolicyJSON>& watcher, RawFileWatcher& rawWatcher,
                  FileWatcher<EffectiveGuardJSON>& effectiveWatcher, platform::Clock& clock = platform::systemClock());

    [[nodiscard]] GuardContent content() const;
    // "Refresh": both readers of the mirror, never the effective file.
    void refresh();
    [[nodiscard]] const std::string& path() const { return watcher_.url.path(); }
    [[nodiscard]] std::string effectiveFileName() const;

    ChangeSignal changed;

private:
    FileWatcher<GuardPolicyJSON>& watcher_;
    RawFileWatcher& rawWatcher_;
    FileWatcher<EffectiveGuardJSON>& effectiveWatcher_;
    platform::Clock& clock_;
    std::array<ChangeSignal::Token, 3> subscriptions_;
};

}  // namespace tervix::app
