#include "Shared/HooksProfile.h"

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"

namespace tervix::HooksProfile {
namespace json = platform::json;

std::optional<Tool> fromGuardEffective(const json::Value& document, std::string_view tool) {
    if (!document.is_object()) return std::nullopt;
    const json::Value* hooks = json::getObject(document, "hooks");
    if (hooks == nullptr) {
        if (const json::Value* effective = json::getObject(document, "effective")) {
            hooks = json::getObject(*effective, "hooks");
        }
    }
    if (hooks == nullptr) return std::nullopt;
    const json::Value* entry = json::getObject(*hooks, tool);
    if (entry == nullptr) return std::nullopt;

    Tool result;
    result.enabled = json::getBool(*entry, "enabled").value_or(true);
    if (const json::Value* events = json::getObject(*entry, "events")) {
        std::map<std::string, bool> map;
        for (const auto& [name, value] : events->items()) {
            if (value.is_boolean()) map.emplace(name, value.get<bool>());
        }
        result.events = std::move(map);
    }
    if (auto matchers = json::getStringArray(*entry, "matchers")) result.matchers = std::move(*matchers);
    return result;
}

std::optional<Tool> load(std::string_view tool) {
    const std::string file = platform::paths::join(platform::paths::homeDirectory(), ".tervix/guard-effective.json");
    auto text = platform::fs::readFile(file);
    if (!text) return std::nullopt;
    auto document = json::parseObject(*text);
    if (!document) return std::nullopt;
    return fromGuardEffective(*document, tool);
}

}  // namespace tervix::HooksProfile
