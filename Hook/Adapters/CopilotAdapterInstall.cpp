/*
 * Writes the Copilot user hooks file ~/.copilot/hooks/tervix.json from scratch. install loads the
 * "copilot" hooks profile, picks the events it enables from installedEvents, and builds the JSON
 * with hooksFileContent before handing it to the shared writer. Each selected event gets a single
 * command entry whose command line names the event. A profile that exists but is disabled sets
 * disableAllHooks rather than dropping the events.
 */
#include "Hook/Adapters/CopilotAdapter.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Json/StrictDump.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/HooksProfile.h"

namespace tervix::CopilotAdapter {
namespace json = platform::json;

namespace {
const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook.copilot");
    return instance;
}
}  // namespace

std::optional<std::string> hooksFileContent(std::span<const std::string_view> events, bool disableAll,
                                            const std::string& command) {
    json::Value hooks = json::Value::object();
    for (const std::string_view event : events) {
        // Copilot's camelCase payloads do not say which event they are for: the command does.
        json::Value entry = {{"command", command + " --event " + std::string(event)}, {"type", "command"}};
        hooks[std::string(event)] = json::Value::array({std::move(entry)});
    }
    // The strict dump gives nothing when the document cannot be serialised, and install passes
    // that empty result straight on to writeHooksFile.
    return json::dumpPrettyStrict({{"disableAllHooks", disableAll}, {"hooks", std::move(hooks)}, {"version", 1}});
}

// This file is ours alone, so it is rewritten whole without reading the old one.
bool install(const std::string& binaryPath) {
    const auto profile = HooksProfile::load("copilot");
    const auto events = AdapterInstall::selectEvents(profile, installedEvents);
    // No profile at all leaves hooks enabled; only a loaded profile whose enabled flag is off
    // turns every hook off.
    const bool disableAll = profile && !profile->enabled;
    const std::string folder = platform::paths::join(platform::paths::homeDirectory(), ".copilot/hooks");
    (void)platform::fs::makeDirectories(folder);
    const std::string file = platform::paths::join(folder, "tervix.json");

    const auto content = hooksFileContent(events, disableAll, AdapterInstall::hookCommand(binaryPath, "copilot"));
    return AdapterInstall::writeHooksFile(logger(), file, content,
                                          "failed to write ~/.copilot/hooks/tervix.json: %{public}s",
                                          "installed Copilot hooks at %{public}s");
}

}  // namespace tervix::CopilotAdapter
