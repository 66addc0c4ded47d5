#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "App/Common/Globals.h"
#include "App/Provisioning/NativeInstallStatus.h"
#include "App/SignIn/ConnectClient.h"
#include "App/SignIn/ProfileFile.h"
#include "App/Window/ShellLayout.h"

// What the Setup tab shows, worked out from the delegate's state without any widget: which of
// its three states, the texts, colours and frames, each tool card's state and picker items.
// Frames here are top-down widget frames; the layout's bottom-up ones are turned over once.
namespace tervix::app {

enum class SetupState { managed, signedOut, signedIn };

// Decided on every render: management wins over any stored sign-in.
[[nodiscard]] SetupState chooseSetupState(bool isManaged, bool deviceIdentityExists, const std::string& connectApiKey);

inline constexpr std::string_view kManagedText =
    "This Mac is managed by your organization.\n\nEnrolled and governed by admin policy — no sign-in needed. Agent "
    "assignments are controlled in the Tervix console, and the AI-tool hooks wire themselves automatically.";
inline constexpr std::string_view kSignInTitle = "Sign in to Tervix";
inline constexpr std::string_view kSignInSubtitle = "Click Sign in. We'll open your browser, then you're done.";
inline constexpr std::string_view kTeamCaption = "TEAM URL (optional)";
inline constexpr std::string_view kTeamPlaceholder = "acme";
inline constexpr std::string_view kSignInExplanation =
    "Sign-in opens your browser, asks you to log in, and pairs this Mac. Your token is stored in macOS Keychain — "
    "never typed, never copied.";
inline constexpr std::string_view kSignInButton = "Sign in";
inline constexpr std::string_view kHelpLink = "Where do I find my API key?";
inline constexpr std::string_view kHealthChecking = "Checking system health…";
inline constexpr std::string_view kTroubleshootButton = "Troubleshoot →";
inline constexpr std::string_view kCloseButton = "Close";
inline constexpr std::string_view kSignOutButton = "Sign out";
inline constexpr std::string_view kUninstallButton = "Uninstall";
inline constexpr std::string_view kOpeningBrowser = "Opening browser to sign in…";
inline constexpr std::string_view kNoTokenDelivered = "Sign-in callback didn't deliver a token.";
inline constexpr std::string_view kSignedInAs = "Signed in as ";
inline constexpr std::string_view kCreateAgentTitle = "+ Create new agent…";
inline constexpr std::string_view kCreateAgentObject = "__create__";

// The sign-in message's error colour.
inline constexpr Rgba kErrorRed{1.0, 0.4, 0.4, 1};

// "." and the hosted web domain: beside the team field and after the tenant in the banner.
[[nodiscard]] std::string domainCaption(const std::string& hostedWebDomain);
// "Signed in — N agent(s) available" without a tenant, else "Signed in to <slug>.<domain>".
[[nodiscard]] std::string signedInBannerText(const std::string& tenantSlug, size_t agentCount,
                                             const std::string& hostedWebDomain);
// The tenant's API-keys page ("app" stands in for an unknown tenant).
[[nodiscard]] std::string apiKeysHelpUrl(const std::string& tenantSlug, const std::string& hostedWebDomain);

// What a sign-in click starts with: a typed address (holding "://") is the control plane
// itself, anything else keeps the default; the tenant text is passed on trimmed of blanks only.
struct SignInTarget {
    std::string apiUrl;
    std::string tenantSlug;
    bool operator==(const SignInTarget&) const = default;
};
[[nodiscard]] SignInTarget signInTarget(std::string_view enteredText, const std::string& defaultApiUrl);

enum class CardState { keyed, needsKey, notSetUp };
[[nodiscard]] CardState toolCardState(const Tool& tool, const InstallStatus& status);

struct CardLook {
    Rgba dot;
    std::string_view statusText;
    Rgba statusColour;
    std::string_view installTitle;
    bool showsUninstall = false;
};
[[nodiscard]] CardLook cardLook(CardState state);

struct PickerItem {
    std::string title;
    std::string representedObject;
    bool isSeparator = false;
    bool operator==(const PickerItem&) const = default;
};
// The agents that fit the tool, in list order, a separator when there were any, then the
// "create" item.
[[nodiscard]] std::vector<PickerItem> agentPickerItems(std::string_view profile,
                                                       const std::vector<RemoteAgent>& agents);
// The item the first profile section of that name points at by its agent slug, else the first.
[[nodiscard]] int agentPickerSelection(const std::vector<PickerItem>& items, std::string_view profile,
                                       const std::vector<ProfileInfo>& profiles);

// Top-down frames in a panel `w` by `h` (560 by 620 normally), a card `cw` by `ch`.
namespace setupframes {
inline constexpr int kFooterHeight = 118;
inline constexpr int kCardPitch = 148;
inline constexpr int kSignInCardHeight = 280;
inline constexpr int kToolCardHeight = 138;

[[nodiscard]] constexpr Frame managedLabel(int w, int h) {
    return toQtFrame({24, h - 170, w - 48, 130}, h);
}
[[nodiscard]] constexpr Frame signInCard(int w, int h) {
    return toQtFrame({24, h - 300, w - 48, kSignInCardHeight}, h);
}
[[nodiscard]] constexpr Frame healthPill(int w, int h) {
    return toQtFrame({24, 56, w - 48, 54}, h);
}
[[nodiscard]] constexpr Frame closeButton(int w, int h) {
    return toQtFrame({w - 80, 20, 60, 24}, h);
}
[[nodiscard]] constexpr Frame footer(int w, int h) {
    return toQtFrame({0, 0, w, kFooterHeight}, h);
}
[[nodiscard]] constexpr Frame footerLine(int w, int h) {
    return toQtFrame({0, kFooterHeight - 1, w, 1}, h);
}
[[nodiscard]] constexpr Frame scrollView(int w, int h) {
    const int height = h - kFooterHeight > 120 ? h - kFooterHeight : 120;
    return toQtFrame({0, kFooterHeight, w, height}, h);
}
[[nodiscard]] constexpr int documentHeight(int scrollHeight, int cardCount) {
    const int cards = kCardPitch * cardCount + 72;
    return scrollHeight > cards ? scrollHeight : cards;
}
// In the (top-down) document view.
[[nodiscard]] constexpr Frame banner(int w) {
    return {24, 8, w - 48, 40};
}
[[nodiscard]] constexpr Frame bannerDot() {
    return {12, 16, 8, 8};
}
[[nodiscard]] constexpr Frame bannerLabel(int bw) {
    return {30, 12, bw - 120, 16};
}
[[nodiscard]] constexpr Frame signOutButton(int bw) {
    return {bw - 84, 9, 70, 22};
}
[[nodiscard]] constexpr Frame toolCard(int index, int w) {
    return {24, 64 + kCardPitch * index, w - 48, kToolCardHeight};
}

// Inside the sign-in card.
namespace signin {
[[nodiscard]] constexpr Frame title(int cw, int ch) {
    return toQtFrame({20, ch - 44, cw - 40, 22}, ch);
}
[[nodiscard]] constexpr Frame subtitle(int cw, int ch) {
    return toQtFrame({20, ch - 64, cw - 40, 14}, ch);
}
[[nodiscard]] constexpr Frame caption(int, int ch) {
    return toQtFrame({20, ch - 100, 200, 14}, ch);
}
[[nodiscard]] constexpr Frame field(int, int ch) {
    return toQtFrame({20, ch - 136, 180, 32}, ch);
}
[[nodiscard]] constexpr Frame domain(int, int ch) {
    return toQtFrame({204, ch - 128, 100, 16}, ch);
}
[[nodiscard]] constexpr Frame explanation(int cw, int ch) {
    return toQtFrame({20, ch - 200, cw - 40, 50}, ch);
}
[[nodiscard]] constexpr Frame button(int, int ch) {
    return toQtFrame({20, 20, 140, 36}, ch);
}
[[nodiscard]] constexpr Frame helpLink(int, int ch) {
    return toQtFrame({170, 28, 200, 20}, ch);
}
[[nodiscard]] constexpr Frame message(int cw, int ch) {
    return toQtFrame({20, 64, cw - 40, 16}, ch);
}
}  // namespace signin

// Inside the health pill, `pw` wide and 54 high.
namespace pill {
inline constexpr int kHeight = 54;
[[nodiscard]] constexpr Frame dot() {
    return toQtFrame({14, 22, 10, 10}, kHeight);
}
[[nodiscard]] constexpr Frame label(int pw) {
    return toQtFrame({34, 18, pw - 170, 18}, kHeight);
}
[[nodiscard]] constexpr Frame button(int pw) {
    return toQtFrame({pw - 150, 13, 140, 28}, kHeight);
}
}  // namespace pill

// Inside a tool card.
namespace card {
[[nodiscard]] constexpr Frame dot(int, int ch) {
    return toQtFrame({16, ch - 28, 10, 10}, ch);
}
[[nodiscard]] constexpr Frame name(int, int ch) {
    return toQtFrame({32, ch - 32, 240, 20}, ch);
}
[[nodiscard]] constexpr Frame status(int cw, int ch) {
    return toQtFrame({cw - 200, ch - 30, 184, 16}, ch);
}
[[nodiscard]] constexpr Frame description(int cw, int ch) {
    return toQtFrame({32, ch - 50, cw - 48, 14}, ch);
}
// Beside an Uninstall button the picker ends 8 points before it, so the button never covers the
// picker's arrow.
[[nodiscard]] constexpr Frame picker(int cw, int ch, bool besideUninstall = false) {
    return toQtFrame({16, 50, besideUninstall ? cw - 276 : cw - 176, 32}, ch);
}
[[nodiscard]] constexpr Frame install(int cw, int ch) {
    return toQtFrame({cw - 152, 48, 136, 36}, ch);
}
[[nodiscard]] constexpr Frame uninstall(int cw, int ch) {
    return toQtFrame({cw - 252, 48, 92, 36}, ch);
}
[[nodiscard]] constexpr Frame message(int cw, int ch) {
    return toQtFrame({16, 14, cw - 32, 16}, ch);
}
}  // namespace card
}  // namespace setupframes

// A card's install, agent creation or uninstall while it runs. It lives beside the delegate's
// state, not in the card's widgets, so a card rebuilt meanwhile still shows the run.
struct ToolRunState {
    std::string message;  // the run's latest message line
    bool messageIsError = false;
    // The card's state when the line was written: a kept line shows only while the card still
    // has it, so "✓ Installed" never sits under "Not set up".
    std::optional<CardState> writtenFor;
    bool operator==(const ToolRunState&) const = default;
};

// The delegate's state that the tab is drawn from.
struct SetupInputs {
    bool isManaged = false;
    bool deviceIdentityExists = false;
    std::string connectApiKey;
    std::string connectTenantSlug;
    std::vector<RemoteAgent> cachedAgents;
    InstallStatus currentStatus;
    std::vector<ProfileInfo> profiles;
    std::string hostedWebDomain;
    std::map<std::string, ToolRunState, std::less<>> runsInFlight;  // by profile
    std::map<std::string, ToolRunState, std::less<>> messageLines;  // each card's last line, by profile
};

struct ToolCardModel {
    Tool tool;
    Frame frame;  // in the document view
    CardState state = CardState::notSetUp;
    CardLook look;
    std::vector<PickerItem> pickerItems;
    int selectedItem = 0;
    // While a run of this card is in flight its buttons stay disabled.
    std::optional<ToolRunState> run;
    // The run's line while it runs; after it, the card's last line, kept across other cards'
    // rebuilds while the card is still in the state it was written for.
    std::optional<ToolRunState> messageLine;
};

struct SetupTabModel {
    SetupState state = SetupState::signedOut;
    std::string domainCaption;
    std::string bannerText;
    int documentHeight = 0;
    std::vector<ToolCardModel> cards;  // one per available tool, in table order
};

[[nodiscard]] SetupTabModel makeSetupTabModel(const SetupInputs& inputs, int w, int h);

}  // namespace tervix::app
