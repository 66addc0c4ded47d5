/*
 * Computes the Trouble tab's layout as plain data with no widgets: headers, status cards and
 * buttons with top-down y positions, plus the scroll area's and the document's sizes.
 * troubleTabModel walks five sections in a fixed order (health check, config, profiles, cowork
 * watcher service, nuclear reset), with Layout carrying the running y. The header and card steps
 * use the same sectionHeaderNextY, statusCardHeight and statusCardNextY as the widget builders, so
 * the positions match what gets drawn. Card texts go through isolated and the masking functions
 * first.
 */
#include "App/Tabs/Trouble/TroubleTabModel.h"

#include <algorithm>

#include "App/Tabs/Kit/Isolated.h"
#include "App/Tabs/Trouble/Masking.h"
#include "Platform/Json/Json.h"

namespace tervix::app {
namespace {

constexpr Rgba kSecondaryPill = white(1, 0.08);
constexpr Rgba kBlack{0, 0, 0, 1};
constexpr Rgba kWhite{1, 1, 1, 1};
constexpr Rgba kResetPill{0.6, 0.2, 0.2, 1};
constexpr int kButtonHeight = 30;
// The next section starts this far below the top of a row of buttons.
constexpr int kAfterButtonRow = 42;
// ... and this far below the bottom of a card.
constexpr int kAfterCard = 10;

using Button = TroubleTabModel::Button;
using Action = TroubleTabModel::Action;

// Both kinds are 30 high with 11-pixel text: primary is black on the accent colour and semibold,
// while secondary uses the normal text colour on a faint white pill.
Button primary(std::string title, int x, int y, int width, Action action) {
    return {std::move(title), {x, y, width, kButtonHeight}, action, kAccent, kBlack, 11, true};
}

Button secondary(std::string title, int x, int y, int width, Action action) {
    return {std::move(title), {x, y, width, kButtonHeight}, action, kSecondaryPill, kText, 11, false};
}

// Lays the sections out top-down, each builder returning the y below what it drew.
class Layout {
public:
    // Holds the model by reference, so the model must outlive the Layout.
    Layout(TroubleTabModel& model) : model_(model) {}

    void header(std::string title) {
        model_.headers.push_back({y, std::move(title)});
        y = sectionHeaderNextY(y);
    }
    // Returns the card's bottom edge.
    int card(bool ok, std::string text) {
        // The card's top is bottom minus height, which is the y it started at: at y 22 with a
        // height of 60, the top is 22, the bottom 82, and y moves on to statusCardNextY(22, text).
        const int bottom = y + statusCardHeight(text);
        y = statusCardNextY(y, text);
        model_.cards.push_back({bottom - statusCardHeight(text), ok, std::move(text)});
        return bottom;
    }

    int y = 0;

private:
    TroubleTabModel& model_;
};

}  // namespace

// Returns the first button with that title, or nullptr; the pointer is only valid until buttons
// changes.
const TroubleTabModel::Button* TroubleTabModel::button(std::string_view title) const {
    auto it = std::find_if(buttons.begin(), buttons.end(), [&](const Button& b) { return b.title == title; });
    return it == buttons.end() ? nullptr : &*it;
}

const TroubleTabModel::Header* TroubleTabModel::header(std::string_view title) const {
    auto it = std::find_if(headers.begin(), headers.end(), [&](const Header& h) { return h.title == title; });
    return it == headers.end() ? nullptr : &*it;
}

bool recordOk(const NativeHealthCheck::Record& record) {
    // Only an "ok" that reads as true passes; anything else gets a warning card.
    return platform::json::getBool(record, "ok") == true;
}

std::string recordCardText(const NativeHealthCheck::Record& record) {
    // The doctor's output: the name and the detail each have a line of their own; the hint is
    // isolated from the arrow before it.
    std::string text = platform::json::getString(record, "name").value_or("?") + "\n" +
                       platform::json::getString(record, "detail").value_or("");
    const std::string hint = platform::json::getString(record, "hint").value_or("");
    if (!recordOk(record) && !hint.empty()) text += "\n→ " + isolated(hint);
    return text;
}

std::string profileCardText(const ProfileInfo& profile) {
    return "[" + isolated(profile.name) + "]\napi_key    = " + masking::maskProfileKey(profile.apiKey) +
           "\napi_url    = " + (profile.apiUrl.empty() ? "(missing)" : isolated(profile.apiUrl)) +
           "\nagent_slug = " + (profile.agentSlug.empty() ? "(none)" : isolated(profile.agentSlug));
}

std::string configCardText(const std::optional<std::string>& profileText) {
    // Absent text, or text that masks to nothing, shows kNoConfig.
    if (!profileText) return std::string(kNoConfig);
    std::string masked = masking::maskProfileText(*profileText);
    return masked.empty() ? std::string(kNoConfig) : masked;
}

TroubleTabModel troubleTabModel(const TroubleTabInputs& in) {
    TroubleTabModel model;
    const int w = in.panelWidth;
    const int h = in.panelHeight;
    // A 16-pixel margin on every side of the panel.
    model.scroll = {16, 16, w - 32, h - 32};
    // Where the scroller takes room of its own, the cards stay clear of it.
    model.documentWidth = w - 32 - std::max(8, in.scrollerWidth);
    Layout layout(model);

    layout.header("HEALTH CHECK");
    // Absent records (never run, or running now) give one non-ok card; an empty list gives no card
    // at all, so the buttons follow the header directly.
    if (!in.records) {
        layout.card(false, std::string(kRunningDiagnostics));
    } else {
        for (const auto& record : *in.records)
            layout.card(recordOk(record), recordCardText(record));
    }
    const int doctorRow = layout.y;
    model.buttons.push_back(primary("Re-run diagnostics", 0, doctorRow, 200, Action::reRunDoctor));
    model.buttons.back().enabled = !in.doctorRunning;
    model.buttons.push_back(secondary("Copy diagnostics", 208, doctorRow, 180, Action::copyDiagnostics));

    layout.y = doctorRow + kAfterButtonRow;
    layout.header("CONFIG (~/.tervix/config)");
    // The config card always has the accent tint.
    const int configBottom = layout.card(true, configCardText(in.profileText));

    layout.y = configBottom + kAfterCard;
    layout.header("PROFILES");
    int profilesBottom = 0;
    if (in.profiles.empty()) {
        profilesBottom = layout.card(false, std::string(kNoProfiles));
    } else {
        for (const auto& profile : in.profiles)
            profilesBottom = layout.card(!profile.apiKey.empty() && !profile.apiUrl.empty(), profileCardText(profile));
    }

    layout.y = profilesBottom + kAfterCard;
    layout.header("COWORK WATCHER SERVICE");
    // Until the first answer comes, the card shows kCheckingService with the warning tint.
    layout.card(in.service && in.service->running, in.service ? in.service->detail : std::string(kCheckingService));
    const int coworkRow = layout.y;
    if (!in.service) {
        // No buttons until the tool has said whether the service is there.
    } else if (!in.service->installed) {
        model.buttons.push_back(primary("Install background service", 0, coworkRow, 200, Action::installWatcher));
    } else {
        model.buttons.push_back(primary("Restart watcher", 0, coworkRow, 140, Action::restartWatcher));
        model.buttons.push_back(secondary("Uninstall", 148, coworkRow, 120, Action::uninstallWatcher));
    }

    // The 42-pixel step applies even when there are no buttons in the row, leaving a gap.
    layout.y = coworkRow + kAfterButtonRow;
    layout.header("NUCLEAR RESET");
    const int resetTop = layout.y;
    model.buttons.push_back(
        {"Remove all Tervix integration", {0, resetTop, 280, 34}, Action::nuclearReset, kResetPill, kWhite, 12, true});
    // The document is at least as tall as the viewport (h - 32); otherwise it ends 44 below the
    // reset button's top, which is its height of 34 plus 10.
    model.documentHeight = std::max(h - 32, resetTop + 44);
    return model;
}

}  // namespace tervix::app
