#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/Tabs/Kit/AnyJSON.h"
#include "Platform/Json/Json.h"

namespace tervix::app {

// guard-effective.json: the merged guard settings and the layer each setting came from.
// Keys the tab does not show are decoded all the same, so a wrong type anywhere fails the file.
struct EffectiveGuardJSON {
    std::optional<std::string> agent_slug;
    std::optional<std::string> etag;
    std::optional<std::int64_t> policy_version;
    std::optional<std::map<std::string, AnyJSON>> effective;
    std::optional<std::map<std::string, std::string>> origins;
    std::optional<std::map<std::string, std::vector<std::string>>> schema_categories;

    [[nodiscard]] static std::optional<EffectiveGuardJSON> decode(const platform::json::Value& json);
};

// Setting name to origin kind, counted per kind.
[[nodiscard]] std::map<std::string, int> countByOrigin(const std::map<std::string, std::string>& origins);
// The settings whose origin is not exactly "default", as (setting, kind), sorted by setting.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> nonDefaultFields(
    const std::map<std::string, std::string>& origins);

}  // namespace tervix::app
