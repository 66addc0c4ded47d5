/*
 * Decodes catalog.json into a LocalCatalogFile, keeping the file's entry order. Decoding is all or
 * nothing: a top level that is not an object, an `entries` array that is missing, or any entry
 * that fails yields no file. An empty array gives a file with no entries.
 */
#include "App/Tabs/Catalog/LocalCatalogFile.h"

#include "App/Tabs/Kit/JsonFields.h"

namespace tervix::app {

namespace {

std::optional<LocalCatalogEntry> decodeEntry(const platform::json::Value& json) {
    if (!json.is_object()) return std::nullopt;
    auto service = platform::json::member(json, "service_name");
    auto domain = platform::json::member(json, "domain");
    // Both keys must be present and hold strings.
    if (!service || !service->is_string() || !domain || !domain->is_string()) return std::nullopt;
    LocalCatalogEntry entry{service->get<std::string>(), domain->get<std::string>(), {}, {}};
    // If the helper rejects the tag or the source, the entry fails, and with it the file.
    if (!jsonfields::read(json, "tag", entry.tag) || !jsonfields::read(json, "source", entry.source))
        return std::nullopt;
    return entry;
}

}  // namespace

std::optional<LocalCatalogFile> LocalCatalogFile::decode(const platform::json::Value& json) {
    const auto* entries = json.is_object() ? platform::json::getArray(json, "entries") : nullptr;
    if (!entries) return std::nullopt;
    LocalCatalogFile file;
    for (const auto& item : *entries) {
        auto entry = decodeEntry(item);
        if (!entry) return std::nullopt;
        file.entries.push_back(std::move(*entry));
    }
    return file;
}

}  // namespace tervix::app
