#include "Hook/Adapters/CursorAdapter.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/StrictDump.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/HooksProfile.h"

namespace tervix::CursorAdapter {
namespace json = platform::json;

namespace {

const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook.cursor");
    return instance;
}

bool isOwnEntry(const json::Value& entry) {
    const auto command = json::getString(entry, "command");
    return command && command->find("tvx-hook") != std::string::npos;
}

// Other tools' entries survive; ours are dropped so a rerun adds each exactly once.
json::Value carriedOverHooks(const std::optional<json::Value>& document) {
    json::Value hooks = json::Value::object();
    const json::Value* oldHooks = document ? json::getObject(*document, "hooks") : nullptr;
    if (oldHooks == nullptr) return hooks;
    for (const auto& [event, entries] : oldHooks->items()) {
        if (!entries.is_array()) continue;
        json::Value kept = json::Value::array();
        bool allObjects = true;
        for (const auto& entry : entries) {
            if (!entry.is_object()) {
                allObjects = false;
                break;
            }
            if (!isOwnEntry(entry)) kept.push_back(entry);
        }
        if (allObjects && !kept.empty()) hooks[event] = std::move(kept);
    }
    return hooks;
}

// The first rewrite of a file we did not create keeps a copy beside it, so other tools' hooks
// in a file that did not parse are not lost; the copy is never refreshed.
void keepOneTimeBackup(const std::string& file, const std::optional<std::string>& oldText) {
    const std::string backup = file + ".bak";
    if (!oldText || platform::fs::exists(backup)) return;
    (void)platform::fs::replaceFile(backup, *oldText, 0600);
}

}  // namespace

std::optional<std::string> hooksFileContent(const std::optional<std::string>& oldText,
                                            std::span<const std::string_view> events, const std::string& command) {
    const auto document = oldText ? json::parseObject(*oldText) : std::nullopt;
    json::Value hooks = carriedOverHooks(document);
    const json::Value entry = {{"command", command}};
    for (const std::string_view event : events) {
        hooks[std::string(event)].push_back(entry);
    }
    // Top-level members we do not know (other tools' settings, newer Cursor keys) are kept:
    // dropping them would silently undo what the user or another tool set up.
    json::Value content = document ? *document : json::Value::object();
    content["hooks"] = std::move(hooks);
    content["version"] = 1;
    return json::dumpPrettyStrict(content);
}

bool install(const std::string& binaryPath) {
    const auto events = AdapterInstall::selectEvents(HooksProfile::load("cursor"), installedEvents);
    const std::string folder = platform::paths::join(platform::paths::homeDirectory(), ".cursor");
    (void)platform::fs::makeDirectories(folder);
    const std::string file = platform::paths::join(folder, "hooks.json");

    const std::optional<std::string> oldText = platform::fs::readFile(file);
    const auto content = hooksFileContent(oldText, events, AdapterInstall::hookCommand(binaryPath, "cursor"));
    if (content) keepOneTimeBackup(file, oldText);
    return AdapterInstall::writeHooksFile(logger(), file, content, "failed to write ~/.cursor/hooks.json: %{public}s",
                                          "installed Cursor hooks at %{public}s");
}

}  // namespace tervix::CursorAdapter
