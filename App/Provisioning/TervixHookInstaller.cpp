/*
 * Builds and edits the hook entries in the user settings JSON that run the bundled tvx-hook.
 * hookSpecs turns the static event table and an optional hooks profile into groups that each hold
 * one entry. install strips the profile's earlier entries from a copy of the "hooks" object,
 * appends fresh groups after any others and stores the copy back. uninstall only strips. Both hold
 * the settings lock across the read and the write, refuse an unusable file, and write through
 * writeLogged so that a failed write is logged.
 */
#include "App/Provisioning/TervixHookInstaller.h"

#include <functional>

#include "App/Provisioning/ClaudeSettings.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace tervix::app::TervixHookInstaller {
namespace {

namespace json = platform::json;

const platform::Logger& installerLog() {
    static const platform::Logger log("dev.tervix.setup", "hook-installer");
    return log;
}

// One event of the table. Each pair in `groups` is a matcher and the timeout of that group's
// single entry; a nullopt matcher means the group gets no "matcher" member.
struct Row {
    std::string_view event;
    bool governed;  // the tool matcher row, written only with governance
    std::vector<std::pair<std::optional<std::string_view>, int>> groups;
};

// Events and their groups in the order they are written; the empty matcher stands for the
// tool matcher of the hooks profile.
const std::vector<Row>& hookTable() {
    // With governance off and no profile, eight of the nine rows are written, because PreToolUse
    // is left out. SessionStart gets two groups, "startup" and "resume".
    static const std::vector<Row> table{
        {"SessionStart", false, {{"startup", 10}, {"resume", 10}}},
        {"PreToolUse", true, {{"", 5}}},
        {"PostToolUse", false, {{".*", 10}}},
        {"SubagentStop", false, {{".*", 10}}},
        {"Stop", false, {{std::nullopt, 30}}},
        {"SessionEnd", false, {{std::nullopt, 30}}},
        {"UserPromptSubmit", false, {{std::nullopt, 5}}},
        {"Notification", false, {{std::nullopt, 5}}},
        {"PreCompact", false, {{std::nullopt, 5}}},
    };
    return table;
}

bool eventIsOn(const std::optional<HooksProfile::Tool>& profile, std::string_view event) {
    // With no profile, or a profile that names no events, every event is on. Once an events map
    // exists, an event absent from it, or mapped to false, is off.
    if (!profile || !profile->events) return true;
    const auto found = profile->events->find(std::string(event));
    return found != profile->events->end() && found->second;
}

std::string toolMatcher(const std::optional<HooksProfile::Tool>& profile) {
    // Matchers are joined with '|', so ["Bash", "Edit"] gives "Bash|Edit". A missing or empty list
    // gives kDefaultToolMatcher.
    if (!profile || !profile->matchers || profile->matchers->empty()) return std::string(kDefaultToolMatcher);
    std::string joined;
    for (const auto& matcher : *profile->matchers) {
        if (!joined.empty()) joined += '|';
        joined += matcher;
    }
    return joined;
}

bool isOwn(const std::string& command, std::string_view hookPath) {
    // An entry counts as ours when it runs this hook path or still holds the legacy command.
    // install and uninstall therefore also clear entries the migrator never rewrote.
    return ClaudeSettings::commandRunsHook(command, hookPath) ||
           command.find(ClaudeSettings::kLegacyCommand) != std::string::npos;
}

// Read from the arguments after our hook path, which may itself hold " --profile "; an older
// command without the path is read whole.
std::string entryProfile(const std::string& command, std::string_view hookPath) {
    const auto arguments = ClaudeSettings::hookArguments(command, hookPath);
    // An entry with no profile argument counts as the "claude-code" profile.
    return ClaudeSettings::profileArgument(arguments.value_or(command)).value_or("claude-code");
}

// Removes the entries whose command `goes` picks, then the groups and events left empty.
void stripEntries(json::Value& hooks, const std::function<bool(const std::string&)>& goes) {
    for (auto event = hooks.begin(); event != hooks.end();) {
        if (!ClaudeSettings::isArrayOfObjects(event.value())) {
            ++event;
            continue;
        }
        json::Value kept = json::Value::array();
        for (const json::Value& group : event.value()) {
            const json::Value* entries = json::getArray(group, "hooks");
            // A group whose "hooks" is missing or not an array of objects is kept whole, because
            // none of its entries can be matched.
            if (entries == nullptr || !ClaudeSettings::isArrayOfObjects(*entries)) {
                kept.push_back(group);
                continue;
            }
            json::Value left = json::Value::array();
            for (const json::Value& entry : *entries) {
                const auto command = json::getString(entry, "command");
                // Entries without a string command are always kept.
                if (!command || !goes(*command)) left.push_back(entry);
            }
            // A group emptied by the strip is dropped rather than kept with an empty "hooks" list.
            if (left.empty()) continue;
            json::Value rebuilt = group;
            rebuilt["hooks"] = std::move(left);
            kept.push_back(std::move(rebuilt));
        }
        if (kept.empty()) {
            // erase returns the iterator after the removed event, so the loop must not advance
            // again.
            event = hooks.erase(event);
        } else {
            event.value() = std::move(kept);
            ++event;
        }
    }
}

json::Value hooksMember(const json::Value& settings) {
    const json::Value* hooks = json::getObject(settings, "hooks");
    // Returns a copy, or an empty object when getObject finds no "hooks" object. The callers strip
    // the copy and assign it back to settings["hooks"].
    return hooks != nullptr ? *hooks : json::Value::object();
}

ClaudeSettings::WriteResult writeLogged(const json::Value& settings) {
    auto written = ClaudeSettings::write(settings);
    if (!written.ok) installerLog().error("write settings.json failed: %{public}s", written.error);
    return written;
}

}  // namespace

std::optional<std::string> bundledHookPath() {
    const std::string path = platform::paths::join(platform::bundle::helpersDirectory(), "tvx-hook");
    if (!platform::fs::exists(path)) return std::nullopt;
    return path;
}

std::vector<EventSpec> hookSpecs(const std::string& command, bool governance,
                                 const std::optional<HooksProfile::Tool>& profile) {
    std::vector<EventSpec> specs;
    // A disabled profile gives no specs. install then writes settings with the profile's old
    // entries stripped and nothing added.
    if (profile && !profile->enabled) return specs;
    const std::string matcher = toolMatcher(profile);
    for (const Row& row : hookTable()) {
        if (!eventIsOn(profile, row.event) || (row.governed && !governance)) continue;
        EventSpec spec{std::string(row.event), {}};
        for (const auto& [rowMatcher, timeout] : row.groups) {
            spec.groups.push_back(
                group(row.governed ? std::optional<std::string_view>(matcher) : rowMatcher, timeout, command));
        }
        specs.push_back(std::move(spec));
    }
    return specs;
}

json::Value group(std::optional<std::string_view> matcher, int timeout, const std::string& command) {
    json::Value entry = {{"type", "command"}, {"command", command}, {"timeout", timeout}};
    json::Value out = {{"hooks", json::Value::array({std::move(entry)})}};
    // Without a matcher the group has no "matcher" member at all.
    if (matcher) out["matcher"] = std::string(*matcher);
    return out;
}

std::optional<json::Value> readSettings() {
    auto read = ClaudeSettings::read();
    // Missing and unusable files both give nothing, so callers cannot tell them apart.
    if (read.status != ClaudeSettings::ReadStatus::ok) return std::nullopt;
    return std::move(read.settings);
}

bool writeSettings(const json::Value& settings) {
    return writeLogged(settings).ok;
}

platform::fs::WriteResult install(std::string_view profile, bool governance) {
    const auto hookPath = bundledHookPath();
    if (!hookPath) {
        installerLog().error("install: no bundled tvx-hook at Contents/Helpers/");
        return {false, "no bundled tvx-hook at Contents/Helpers/"};
    }
    const std::string command = ClaudeSettings::hookCommand(*hookPath, profile);

    const auto lock = ClaudeSettings::lockForEditing();
    auto read = ClaudeSettings::read();
    // The backup may already hold an older file, so an unusable one is left as it is.
    if (read.status == ClaudeSettings::ReadStatus::unusable) {
        const std::string why = ClaudeSettings::settingsPath() + ": " + read.error + " (left untouched)";
        installerLog().error("install: refused %{public}s", why);
        return {false, why};
    }
    // When the file is missing, install starts from an empty object, so the written settings hold
    // only "hooks".
    json::Value settings =
        read.status == ClaudeSettings::ReadStatus::ok ? std::move(read.settings) : json::Value::object();
    json::Value hooks = hooksMember(settings);
    // Only this profile's entries go. Another profile's entries stay in place, and reinstalling
    // the same profile replaces its entries instead of duplicating them.
    stripEntries(hooks, [&](const std::string& entry) {
        return isOwn(entry, *hookPath) && entryProfile(entry, *hookPath) == profile;
    });

    // The profile file is read again on every install, under "claude_code". It decides which
    // events are written and with which tool matcher.
    for (EventSpec& spec : hookSpecs(command, governance, HooksProfile::load("claude_code"))) {
        // The event's existing groups come first and the new groups are appended. An event whose
        // value is not an array of objects is replaced.
        json::Value groups = hooks.contains(spec.event) && ClaudeSettings::isArrayOfObjects(hooks[spec.event])
                                 ? hooks[spec.event]
                                 : json::Value::array();
        for (json::Value& added : spec.groups)
            groups.push_back(std::move(added));
        hooks[spec.event] = std::move(groups);
    }
    settings["hooks"] = std::move(hooks);
    auto written = writeLogged(settings);
    if (!written.ok) return {false, "could not write " + ClaudeSettings::settingsPath() + ": " + written.error};
    return {true, {}};
}

platform::fs::WriteResult uninstall(std::optional<std::string_view> profile) {
    const auto lock = ClaudeSettings::lockForEditing();
    auto read = ClaudeSettings::read();
    // A file we cannot read may still hold our entries: that is no clean uninstall.
    if (read.status == ClaudeSettings::ReadStatus::unusable) {
        const std::string why = ClaudeSettings::settingsPath() + ": " + read.error + " (left untouched)";
        installerLog().error("uninstall: refused %{public}s", why);
        return {false, why};
    }
    // When there is nothing to remove from, the call succeeds and no file is written.
    if (read.status == ClaudeSettings::ReadStatus::missing || json::getObject(read.settings, "hooks") == nullptr)
        return {true, {}};
    json::Value& settings = read.settings;
    // Without a bundled hook, entries are matched against kDefaultHookPath. Entries holding the
    // legacy command match either way.
    const std::string hookPath = bundledHookPath().value_or(std::string(kDefaultHookPath));

    json::Value hooks = hooksMember(settings);
    stripEntries(hooks, [&](const std::string& entry) {
        // With no profile, every entry of ours goes, whatever its profile argument.
        return isOwn(entry, hookPath) && (!profile || entryProfile(entry, hookPath) == *profile);
    });
    // The settings are written back even when the strip removed nothing.
    settings["hooks"] = std::move(hooks);
    auto written = writeLogged(settings);
    if (!written.ok) return {false, "could not write " + ClaudeSettings::settingsPath() + ": " + written.error};
    return {true, {}};
}

}  // namespace tervix::app::TervixHookInstaller
