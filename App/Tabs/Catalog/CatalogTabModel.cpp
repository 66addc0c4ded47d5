/*
 * Turns the watched catalog file into what the tab shows: its entries, the positions that pass the
 * source choice and the search text, and the age of the last load. Each change of the watcher
 * rebuilds the lower-cased search index before the model's own signal fires, so listeners that
 * filter see an index made for the new entries. Setting the search or the source only notifies,
 * because the index depends on the entries alone.
 */
#include "App/Tabs/Catalog/CatalogTabModel.h"

#include "App/Tabs/Kit/RelativeTime.h"
#include "Platform/Text/LowerCase.h"

namespace tervix::app {

SourcePill sourcePill(const std::optional<std::string>& source) {
    if (source == "tenant_override") return {"override", Hue::orange};
    if (source == "tenant_only") return {"tenant", Hue::green};
    return {"system", Hue::grey};
}

bool passesSource(const LocalCatalogEntry& entry, const std::string& sourceFilter) {
    if (sourceFilter == "all") return true;
    // The filter follows the pill text, so "tenant_override" (pill "override") passes "tenant". A
    // filter other than "all", "system" or "tenant", for example "Tenant", keeps nothing.
    const bool system = sourcePill(entry.source).text == "system";
    return sourceFilter == "system" ? system : sourceFilter == "tenant" && !system;
}

bool passesSearch(const LocalCatalogEntry& entry, const std::string& search) {
    if (search.empty()) return true;
    // A case-insensitive substring test that lower-cases every field on each call, where
    // filteredPositions uses the prebuilt index instead.
    const auto needle = platform::text::lowercased(search);
    for (const auto* field : {&entry.service_name, &entry.domain})
        if (platform::text::lowercased(*field).find(needle) != std::string::npos) return true;
    return platform::text::lowercased(entry.tag.value_or("")).find(needle) != std::string::npos;
}

CatalogTabModel::CatalogTabModel(FileWatcher<LocalCatalogFile>& watcher, std::function<void()> onFetch,
                                 platform::Clock& clock)
    : watcher_(watcher), onFetch_(std::move(onFetch)), clock_(clock) {
    subscription_ = watcher_.changed.subscribe([this] {
        searchIndex_.clear();
        searchIndex_.reserve(entries().size());
        for (const auto& entry : entries()) {
            // The NUL between fields stops a needle from matching across two of them: service "ab"
            // and domain "cd" do not match "bc".
            std::string fields = entry.service_name + '\0' + entry.domain + '\0' + entry.tag.value_or("");
            searchIndex_.push_back(platform::text::lowercased(fields));
        }
        changed.notify();
    });
}

const std::vector<LocalCatalogEntry>& CatalogTabModel::entries() const {
    static const std::vector<LocalCatalogEntry> none;
    // The static empty list keeps the returned reference valid while no file has been decoded.
    return watcher_.value() ? watcher_.value()->entries : none;
}

std::vector<LocalCatalogEntry> CatalogTabModel::filtered() const {
    std::vector<LocalCatalogEntry> out;
    for (const std::size_t at : filteredPositions())
        out.push_back(entries()[at]);
    return out;
}

std::vector<std::size_t> CatalogTabModel::filteredPositions() const {
    const auto& all = entries();
    const std::string needle = platform::text::lowercased(search_);
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < all.size(); ++at) {
        if (!passesSource(all[at], sourceFilter_)) continue;
        // An entry with no index string yet never passes a non-empty search.
        if (needle.empty() || (at < searchIndex_.size() && searchIndex_[at].find(needle) != std::string::npos))
            out.push_back(at);
    }
    return out;
}

std::string CatalogTabModel::lastSync() const {
    // This is measured against the clock at each call, so the text ages without a reload.
    return relativeTime(watcher_.lastLoaded(), clock_.now());
}

void CatalogTabModel::setSearch(std::string search) {
    search_ = std::move(search);
    changed.notify();
}

void CatalogTabModel::setSourceFilter(std::string sourceFilter) {
    sourceFilter_ = std::move(sourceFilter);
    changed.notify();
}

}  // namespace tervix::app
