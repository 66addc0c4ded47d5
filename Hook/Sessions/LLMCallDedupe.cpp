#include "Hook/Sessions/LLMCallDedupe.h"

#include "Hook/Sessions/SessionStore.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::LLMCallDedupe {
namespace paths = platform::paths;
namespace json = platform::json;

std::string path(std::string_view runID) {
    std::string dir = paths::join(paths::homeDirectory(), ".tervix/cc-dedupe");
    const std::string key = SessionStore::projectKey();
    if (!key.empty()) dir = paths::join(dir, paths::safeFileName(key));
    return paths::join(dir, paths::safeFileName(runID) + ".json");
}

std::set<std::string> load(std::string_view runID) {
    std::set<std::string> ids;
    if (runID.empty()) return ids;
    auto text = platform::fs::readFile(path(runID));
    if (!text) return ids;
    auto value = json::parse(*text);
    if (!value || !value->is_array()) return ids;
    for (const auto& item : *value) {
        if (!item.is_string()) return {};
        ids.insert(item.get<std::string>());
    }
    return ids;
}

void save(std::string_view runID, const std::set<std::string>& ids) {
    if (runID.empty()) return;
    const std::string file = path(runID);
    (void)platform::fs::makeDirectories(std::string(paths::parentOf(file)));
    // std::set is already in ascending byte order.
    const json::Value array = ids;
    (void)platform::fs::replaceFile(file, json::dumpCompact(array), 0600);
}

}  // namespace tervix::LLMCallDedupe
