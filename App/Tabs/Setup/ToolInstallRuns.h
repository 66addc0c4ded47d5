#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Common/Globals.h"
#include "App/Provisioning/NativeHealthCheck.h"
#include "App/SignIn/ConnectClient.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Tools/ToolRunner.h"

// The install and uninstall runs of the Setup tab's tool cards, without any view: each step
// goes to the card's message line and the install log through the sink. The runs block their
// (background) caller; every result that belongs to the main thread leaves through the sink.
namespace tervix::app::ToolInstallRuns {

inline constexpr std::array<std::string_view, 3> kAgentLabels{"dev.tervix.policy-daemon", "dev.tervix.flow-uploader",
                                                              "dev.tervix.cowork-watcher"};
inline constexpr std::string_view kCreateSentinel = "__create__";
// A launchctl bootout that has not ended by then counts as a non-zero exit.
inline constexpr std::chrono::seconds kLaunchctlBound{30};
inline constexpr std::chrono::seconds kHookInstallBound{60};

inline constexpr std::string_view kSignInFirst = "Sign in first.";
inline constexpr std::string_view kPickAnAgent = "Pick an agent.";
inline constexpr std::string_view kInstalling = "Installing…";
inline constexpr std::string_view kCreateFailed = "Failed to create agent.";
inline constexpr std::string_view kHookMissing = "Bundled tvx-hook missing — reinstall the App from a fresh DMG.";
inline constexpr std::string_view kMintFailed = "Failed to mint hook key. Check [connect] credentials in Troubleshoot.";
inline constexpr std::string_view kUninstalling = "Uninstalling…";
inline constexpr std::string_view kUninstalled = "✓ Uninstalled.";

// The connect credential as the main thread held it when the run was dispatched: the runs
// never read the delegate's fields from their own thread.
struct ConnectSnapshot {
    std::string apiUrl;
    std::string apiKey;
};

// What the runs reach outside themselves; an empty member keeps the real one.
struct Environment {
    using Runner =
        std::function<platform::tools::ToolRun(const std::string&, const std::vector<std::string>&,
                                               std::chrono::milliseconds, const platform::tools::ToolOptions&)>;
    Runner runTool;
    std::function<std::optional<std::string>()> bundledHookPath;
    std::function<std::string()> computerName;
    std::function<uid_t()> userId;
    std::function<void()> installAndStart;
    std::function<std::vector<NativeHealthCheck::Record>(std::string_view)> runChecks;
    std::chrono::milliseconds hookBound = kHookInstallBound;
    std::chrono::milliseconds launchctlBound = kLaunchctlBound;
};

// Where the runs' results go. `message` may be called from any thread; the others carry what
// the main thread must take over, in the order the run produces it.
struct Sink {
    std::function<void(const std::string& profile, const std::string& text, bool isError)> message;
    // A failed install or agent creation: the card's install button is usable again.
    std::function<void(const std::string& profile)> failed;
    std::function<void(std::vector<RemoteAgent>)> agentsFetched;
    std::function<void(std::vector<NativeHealthCheck::Record>)> doctorResults;
    // The summary to show once the tab shows the new install state.
    std::function<void(const std::string& profile, const std::string& summary, bool isError)> installed;
    // The uninstall's last word once the tab is rebuilt: kUninstalled, or what was left undone
    // as an error.
    std::function<void(const std::string& profile, const std::string& summary, bool isError)> uninstalled;
};

// What pressing a card's install button leads to.
enum class InstallChoice { signInFirst, pickAnAgent, createAgent, install };
[[nodiscard]] InstallChoice chooseInstall(std::string_view connectApiKey, const std::optional<std::string>& picked);

// The create-agent dialog's texts for a tool.
struct CreateAgentTexts {
    std::string message;
    std::string informative;
    std::string placeholder;
    std::string create;
    std::string cancel;
};
[[nodiscard]] CreateAgentTexts createAgentTexts(const Tool& tool);
// The name to create the agent under: the entry trimmed of white space and line breaks, or
// nothing when the dialog was not confirmed or the name is blank.
[[nodiscard]] std::optional<std::string> agentNameFromDialog(bool confirmed, std::string_view entered);
[[nodiscard]] std::string creatingAgentMessage(std::string_view name);

struct UninstallTexts {
    std::string message;
    std::string informative;
    std::string confirm;
    std::string cancel;
};
[[nodiscard]] UninstallTexts uninstallTexts(std::string_view profile);

// A key as the install log may show it: "***" and its last four characters, or "***" alone for
// a key too short to keep most of it hidden.
[[nodiscard]] std::string maskedKey(std::string_view key);
[[nodiscard]] std::string hookKeyLabel(std::string_view computerName, std::string_view toolName);

[[nodiscard]] const Tool* toolForProfile(std::string_view profile);

// Blocking runs for a background queue.
void createAgentAndInstall(const Tool& tool, const std::string& name, const ConnectSnapshot& connect,
                           const Environment& environment, const Sink& sink);
void runSingleToolInstall(const Tool& tool, const std::string& slug, const ConnectSnapshot& connect,
                          const Environment& environment, const Sink& sink);
void runUninstall(const std::string& profile, const ConnectSnapshot& connect, const Environment& environment,
                  const Sink& sink);
// The bundled tvx-hook once in install mode; true when it exited with 0 in time.
[[nodiscard]] bool runBundledHookInstall(std::string_view flag, const Environment& environment);

}  // namespace tervix::app::ToolInstallRuns
