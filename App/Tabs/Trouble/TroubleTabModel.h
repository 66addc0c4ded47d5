#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Common/Globals.h"
#include "App/Provisioning/NativeHealthCheck.h"
#include "App/SignIn/ProfileFile.h"
#include "App/Tabs/Trouble/CoworkService.h"
#include "App/Window/ShellLayout.h"

namespace tervix::app {

// What the Trouble tab shows, worked out without a display: its section titles, cards and
// buttons with their places in the top-down document view, and the document's height.
struct TroubleTabModel {
    struct Header {
        int y = 0;
        std::string title;
    };
    struct Card {
        int y = 0;
        bool ok = false;
        std::string text;
    };
    enum class Action { reRunDoctor, copyDiagnostics, installWatcher, restartWatcher, uninstallWatcher, nuclearReset };
    struct Button {
        std::string title;
        Frame frame;
        Action action = Action::reRunDoctor;
        Rgba pill;
        Rgba text;
        int fontSize = 11;
        bool semibold = true;  // else medium
        bool enabled = true;
    };

    Frame scroll;  // in the panel
    int documentWidth = 0;
    int documentHeight = 0;
    std::vector<Header> headers;
    std::vector<Card> cards;
    std::vector<Button> buttons;

    [[nodiscard]] const Button* button(std::string_view title) const;
    [[nodiscard]] const Header* header(std::string_view title) const;
};

inline constexpr std::string_view kRunningDiagnostics = "Running diagnostics…";
inline constexpr std::string_view kNoConfig = "(no config)";
inline constexpr std::string_view kNoProfiles = "No profiles yet.";
inline constexpr std::string_view kCheckingService = "Asking tvx for the Cowork watcher service…";

// Everything the tab is drawn from; the service state comes from the status query.
struct TroubleTabInputs {
    int panelWidth = 0;
    int panelHeight = 0;
    // What the scroller takes of the scroll area's width beside the document.
    int scrollerWidth = 8;
    // Nothing before the first doctor run ends, and while one runs.
    std::optional<std::vector<NativeHealthCheck::Record>> records;
    bool doctorRunning = false;
    std::optional<std::string> profileText;  // the profile file's text, unmasked; nothing when unreadable
    std::vector<ProfileInfo> profiles;
    // The last answer of the status query; nothing until the first one arrives.
    std::optional<_SvcState> service;
};

[[nodiscard]] TroubleTabModel troubleTabModel(const TroubleTabInputs& inputs);

// One health-check record's card text: name, detail and, when failing with a hint, "→ " + hint.
[[nodiscard]] std::string recordCardText(const NativeHealthCheck::Record& record);
// A record's "ok" for display: anything but the Boolean true is not ok.
[[nodiscard]] bool recordOk(const NativeHealthCheck::Record& record);
// The four lines of a profile's card.
[[nodiscard]] std::string profileCardText(const ProfileInfo& profile);
// The CONFIG card's text: the masked file, or "(no config)" when unreadable or empty.
[[nodiscard]] std::string configCardText(const std::optional<std::string>& profileText);

}  // namespace tervix::app
