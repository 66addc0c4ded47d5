/*
 * Locates the hooks files of the "cursor" and "copilot" profiles in the home directory and removes
 * our entries from them. The cursor file is parsed, stripped of entries whose command mentions
 * tvx-hook, and rewritten only when something was removed. The copilot file is deleted. Failures
 * come back as WriteResult messages that name the path and carry an errno text or a parse reason.
 */
#include "App/Provisioning/ToolHooksFiles.h"

#include <cerrno>
#include <cstring>

#include "App/Provisioning/ClaudeSettings.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/StrictDump.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app::ToolHooksFiles {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;

std::string reason() {
    // If the failing call left errno at zero, EIO's text is reported instead.
    return std::strerror(errno != 0 ? errno : EIO);
}

// tvx-hook's own installer counts these as its entries and replaces them on every install.
bool isOurs(const json::Value& entry) {
    // A non-object entry, or one with no string command, is never ours.
    const auto command = entry.is_object() ? json::getString(entry, "command") : std::nullopt;
    return command && command->find("tvx-hook") != std::string::npos;
}

// Drops our entries from every event list of objects, and the events left empty; true when
// anything went.
bool stripOurs(json::Value& hooks) {
    bool removed = false;
    for (auto event = hooks.begin(); event != hooks.end();) {
        if (!ClaudeSettings::isArrayOfObjects(event.value())) {
            ++event;
            continue;
        }
        json::Value kept = json::Value::array();
        // Entries sit directly in each event's list here, with no groups around them as in the
        // settings installer.
        for (const json::Value& entry : event.value()) {
            if (isOurs(entry))
                removed = true;
            else
                kept.push_back(entry);
        }
        if (kept.empty()) {
            event = hooks.erase(event);
        } else {
            event.value() = std::move(kept);
            ++event;
        }
    }
    return removed;
}

platform::fs::WriteResult removeFromCursor() {
    const std::string path = cursorPath();
    if (!fs::exists(path)) return {true, {}};
    // errno is cleared first, so the reason text belongs to this read and not to an earlier call.
    errno = 0;
    const auto text = fs::readFile(path);
    if (!text) return {false, path + ": cannot be read: " + reason()};
    auto parsed = json::parseObjectExplained(*text);
    if (!parsed.object) return {false, path + ": " + parsed.error};
    json::Value document = std::move(*parsed.object);
    const auto hooks = document.find("hooks");
    // If there is no hooks object or nothing was stripped, the call succeeds without a write and
    // the file stays byte for byte as it was.
    if (hooks == document.end() || !hooks->is_object() || !stripOurs(*hooks)) return {true, {}};
    // Sorted and pretty-printed, as tvx-hook writes it; other tools' entries keep their form.
    const auto content = json::dumpPrettyStrict(document);
    if (!content) return {false, path + ": the remaining entries could not be serialised as JSON"};
    auto written = fs::writeFileKeepingMode(path, *content);
    if (!written) return {false, "could not write " + path + ": " + written.error};
    return {true, {}};
}

platform::fs::WriteResult removeCopilotFile() {
    const std::string path = copilotPath();
    errno = 0;
    // A file that is already gone (ENOENT) counts as removed, so repeating the removal also
    // succeeds.
    if (fs::removeFile(path) || errno == ENOENT) return {true, {}};
    return {false, "could not remove " + path + ": " + reason()};
}

}  // namespace

std::string cursorPath() {
    return platform::paths::join(platform::paths::homeDirectory(), ".cursor/hooks.json");
}

std::string copilotPath() {
    return platform::paths::join(platform::paths::homeDirectory(), ".copilot/hooks/tervix.json");
}

std::optional<std::string> pathForProfile(std::string_view profile) {
    if (profile == "cursor") return cursorPath();
    if (profile == "copilot") return copilotPath();
    return std::nullopt;
}

platform::fs::WriteResult removeOurEntries(std::string_view profile) {
    if (profile == "cursor") return removeFromCursor();
    if (profile == "copilot") return removeCopilotFile();
    // Any other profile has no file of its own and reports success without touching anything.
    return {true, {}};
}

}  // namespace tervix::app::ToolHooksFiles
