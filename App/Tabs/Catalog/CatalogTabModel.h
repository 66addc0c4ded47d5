#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Tabs/Catalog/LocalCatalogFile.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "App/Tabs/Kit/FileWatcher.h"
#include "App/Tabs/Kit/Hue.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

inline constexpr const char* kCatalogFilePath = "/private/tmp/dev.tervix.setup/catalog.json";
inline constexpr const char* kCatalogEmptyText =
    "No catalog yet. It syncs automatically once this device is enrolled (or you sign in). Tap “Fetch from cloud” "
    "above to pull it now.";

// How an entry's source is shown: "tenant_only" a green tenant pill, "tenant_override" an orange
// override pill, anything else (none included) a grey system pill.
struct SourcePill {
    std::string text;  // lower case; the view draws it upper-cased
    Hue hue = Hue::grey;
    bool operator==(const SourcePill&) const = default;
};
[[nodiscard]] SourcePill sourcePill(const std::optional<std::string>& source);

// Whether an entry passes the source choice ("all", "system", "tenant") and the search text.
// The choices follow the pill: "system" keeps system pills, "tenant" tenant and override pills.
[[nodiscard]] bool passesSource(const LocalCatalogEntry& entry, const std::string& sourceFilter);
[[nodiscard]] bool passesSearch(const LocalCatalogEntry& entry, const std::string& search);

// The Catalog tab's state: the watched file, the search text and the source choice.
class CatalogTabModel {
public:
    CatalogTabModel(FileWatcher<LocalCatalogFile>& watcher, std::function<void()> onFetch,
                    platform::Clock& clock = platform::systemClock());

    [[nodiscard]] const std::vector<LocalCatalogEntry>& entries() const;
    [[nodiscard]] std::vector<LocalCatalogEntry> filtered() const;
    // The positions in `entries` of the entries that pass, in file order.
    [[nodiscard]] std::vector<std::size_t> filteredPositions() const;
    [[nodiscard]] std::string lastSync() const;
    [[nodiscard]] const std::string& path() const { return watcher_.url.path(); }

    void setSearch(std::string search);
    void setSourceFilter(std::string sourceFilter);
    [[nodiscard]] const std::string& search() const { return search_; }
    [[nodiscard]] const std::string& sourceFilter() const { return sourceFilter_; }

    void reload() { watcher_.tick(true); }
    void fetch() const { onFetch_(); }

    ChangeSignal changed;

private:
    FileWatcher<LocalCatalogFile>& watcher_;
    std::function<void()> onFetch_;
    platform::Clock& clock_;
    std::string search_;
    std::string sourceFilter_ = "all";
    // Per entry, its service, domain and tag lower-cased and joined by NUL, which no search text
    // holds: a keystroke looks through these instead of lower-casing every entry again.
    std::vector<std::string> searchIndex_;
    ChangeSignal::Token subscription_;
};

}  // namespace tervix::app
