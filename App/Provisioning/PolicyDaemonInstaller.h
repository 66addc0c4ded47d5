#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tervix::platform {
class Clock;
}  // namespace tervix::platform

// Installs and starts the background agents (policy poller, flow uploader, Cowork watcher) as
// per-user agents in the user's gui domain. Idempotent: on an unchanged machine it only checks
// that each agent is loaded. Owns ~/Library/LaunchAgents/<label>.plist and the program stamps
// in ~/.tervix/.daemon-stamps.
namespace tervix::app::PolicyDaemonInstaller {

struct DaemonSpec {
    std::string label;
    std::string helperName;
    std::string templateName;
    std::string legacyLabel;
};

[[nodiscard]] const DaemonSpec& policyDaemonSpec();
[[nodiscard]] const DaemonSpec& flowUploaderSpec();
[[nodiscard]] const DaemonSpec& coworkWatcherSpec();

// The three agents in order; the Cowork watcher only when the hooks profile allows it.
void installAndStart();
void installDaemon(const DaemonSpec& spec);

// ~/Library/LaunchAgents/<label>.plist
[[nodiscard]] std::string agentPlistURL(std::string_view label);
// The template with ${BUNDLE_PATH} and ${HOME} filled in (XML-escaped); nothing when the
// template cannot be read as UTF-8 text.
[[nodiscard]] std::optional<std::string> renderPlist(const std::string& templatePath,
                                                     const std::string& helperBinaryPath);

void bootout(const std::string& label);
void bootoutLegacy(const std::string& label);
void bootstrap(const std::string& plistPath, const std::string& label);
[[nodiscard]] bool isLoaded(const std::string& label);

// Sleeps between bootstrap attempts go to `clock` while this lives (tests).
class ScopedClock {
public:
    explicit ScopedClock(platform::Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    platform::Clock* previous_;
};

}  // namespace tervix::app::PolicyDaemonInstaller
