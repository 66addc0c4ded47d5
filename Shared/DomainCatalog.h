#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/FileSystem/FileStamp.h"
#include "Platform/Log/Log.h"
#include "Shared/AIService.h"

namespace tervix {

// Does a host belong to a catalogued AI service? A built-in baseline, replaced as a whole by
// the tenant's catalog.json when present; a host matches by dropping leading labels until a
// catalogued domain is found.
class DomainCatalog {
public:
    struct Match {
        std::string service;
        std::string domain;  // lower case
        friend bool operator==(const Match&, const Match&) = default;
    };

    static DomainCatalog& shared();
    static const std::vector<AIService>& baseline();

    // A catalog over the file at `catalogPath` (the shared instance uses the shared state folder).
    explicit DomainCatalog(std::string catalogPath);

    [[nodiscard]] std::optional<Match> match(std::string_view host);
    void reloadIfChanged();

private:
    using Index = std::unordered_map<std::string, AIService>;
    static Index buildIndex(const std::vector<AIService>& services);

    const platform::Logger logger_{"dev.tervix.setup.flowmonitor", "catalog"};
    const std::string path_;
    // Stands for the concurrent "dev.tervix.domain-catalog" queue: shared reads, exclusive rebuilds.
    std::shared_mutex queue_;
    Index index_;
    std::optional<platform::fs::FileStamp> lastLoaded_;
};

}  // namespace tervix
