#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Json/Json.h"

namespace tervix::app {

struct LocalCatalogEntry {
    std::string service_name;
    std::string domain;
    std::optional<std::string> tag;
    std::optional<std::string> source;
    bool operator==(const LocalCatalogEntry&) const = default;
};

// catalog.json as the Catalog tab reads it: `entries` required, each with a service name and a
// domain; one entry that lacks them rejects the whole file.
struct LocalCatalogFile {
    std::vector<LocalCatalogEntry> entries;

    [[nodiscard]] static std::optional<LocalCatalogFile> decode(const platform::json::Value& json);
};

}  // namespace tervix::app
