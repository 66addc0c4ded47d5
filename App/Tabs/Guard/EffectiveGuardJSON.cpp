/*
 * Decodes guard-effective.json and derives the origin summaries the Guard tab shows. decode reads
 * each known key through the jsonfields helpers in one && chain, so the first rejected key stops
 * reading and drops the file. countByOrigin and nonDefaultFields walk the origins map in key
 * order.
 */
#include "App/Tabs/Guard/EffectiveGuardJSON.h"

#include "App/Tabs/Kit/JsonFields.h"

namespace tervix::app {

std::optional<EffectiveGuardJSON> EffectiveGuardJSON::decode(const platform::json::Value& json) {
    using jsonfields::read;
    using jsonfields::readMap;
    using platform::json::Value;
    if (!json.is_object()) return std::nullopt;
    EffectiveGuardJSON out;
    const bool ok =
        read(json, "agent_slug", out.agent_slug) && read(json, "etag", out.etag) &&
        read(json, "policy_version", out.policy_version) &&
        readMap(json, "effective", out.effective,
                [](const Value& item, AnyJSON& value) {
                    // Effective values are kept as any JSON, so no value type fails this map.
                    value = AnyJSON::from(item);
                    return true;
                }) &&
        readMap(json, "origins", out.origins,
                [](const Value& item, std::string& value) {
                    // An origin that is not a string fails the whole map.
                    if (!item.is_string()) return false;
                    value = item.get<std::string>();
                    return true;
                }) &&
        readMap(json, "schema_categories", out.schema_categories,
                [](const Value& item, std::vector<std::string>& value) { return jsonfields::textList(item, value); });
    if (!ok) return std::nullopt;
    return out;
}

std::map<std::string, int> countByOrigin(const std::map<std::string, std::string>& origins) {
    std::map<std::string, int> counts;
    for (const auto& [setting, kind] : origins)
        ++counts[kind];
    return counts;
}

std::vector<std::pair<std::string, std::string>> nonDefaultFields(const std::map<std::string, std::string>& origins) {
    std::vector<std::pair<std::string, std::string>> out;  // the map's byte order is scalar order
    for (const auto& [setting, kind] : origins)
        if (kind != "default") out.emplace_back(setting, kind);
    return out;
}

}  // namespace tervix::app
