/*
 * Tests the pure functions behind the Setup tab, with no widgets and no event loop: which of its
 * three states it shows, the banner and help texts, how typed sign-in text becomes a target, each
 * tool card's state and look, the agent picker's items and selection, the fixed frames in a 560 by
 * 620 panel, and the whole model built from `SetupInputs`. Each test feeds literal values and
 * compares the result with literal expectations, so a changed number here means a changed layout
 * or rule in the tab itself. The model test at the end checks that these pieces are the ones
 * `makeSetupTabModel` combines.
 */
#include <gtest/gtest.h>

#include "App/Tabs/Setup/SetupTabModel.h"

namespace tervix::app {
namespace {

// The default panel size, the same 560 by 620 the other tab tests use, against which every
// expected frame below is written.
constexpr int kW = 560;
constexpr int kH = 620;

TEST(SetupTabModel, StateIsManagedFirstThenByTheConnectKey) {
    struct Case {
        bool managed;
        bool identity;
        const char* key;
        SetupState expected;
    };
    // Management wins over everything: either the managed flag or a device identity gives
    // `managed` whatever the key, and only with neither does the connect key decide, empty being
    // signed out and any other text signed in.
    const Case cases[] = {
        {true, false, "tok", SetupState::managed},  // a stored sign-in does not hide management
        {false, true, "tok", SetupState::managed}, {true, true, "", SetupState::managed},
        {false, false, "", SetupState::signedOut}, {false, false, "tok", SetupState::signedIn},
    };
    // The three inputs are streamed into the failure message so a failing row names which case it
    // was.
    for (const Case& c : cases)
        EXPECT_EQ(chooseSetupState(c.managed, c.identity, c.key), c.expected) << c.managed << c.identity << c.key;
}

TEST(SetupTabModel, BannerCountsAgentsWithoutATenantAndNamesTheTenantOtherwise) {
    // With no tenant the banner counts agents, singular only at exactly one; the domain appears
    // only when a tenant is named.
    EXPECT_EQ(signedInBannerText("", 0, "tervix.example"), "Signed in — 0 agents available");
    EXPECT_EQ(signedInBannerText("", 1, "tervix.example"), "Signed in — 1 agent available");
    EXPECT_EQ(signedInBannerText("", 2, "tervix.example"), "Signed in — 2 agents available");
    // The tenant is wrapped in the Unicode first-strong isolate and pop-directional isolate marks,
    // so a right-to-left tenant name cannot reorder the domain that follows it.
    EXPECT_EQ(signedInBannerText("acme", 2, "tervix.example"), "Signed in to \u2068acme\u2069.tervix.example");
}

TEST(SetupTabModel, HelpUrlFallsBackToTheAppTenant) {
    // An empty tenant falls back to the `app` subdomain of the hosted domain.
    EXPECT_EQ(apiKeysHelpUrl("", "tervix.example"), "https://app.tervix.example/settings/api-keys");
    EXPECT_EQ(apiKeysHelpUrl("acme", "tervix.example"), "https://acme.tervix.example/settings/api-keys");
}

TEST(SetupTabModel, SignInTargetTakesTypedAddressesAsTheControlPlane) {
    struct Case {
        const char* entered;
        SignInTarget expected;
    };
    // Text without a scheme is trimmed and taken as a tenant on the default control plane, an
    // empty entry being the default with no tenant; an address becomes the control plane itself
    // with every trailing slash stripped, so `/api//` ends at `/api`, while the second field keeps
    // the trimmed text as typed.
    const Case cases[] = {
        {"acme", {"https://default.example", "acme"}},
        {"  acme\n", {"https://default.example", "acme"}},
        {"", {"https://default.example", ""}},
        {"  https://x.example/  ", {"https://x.example", "https://x.example/"}},
        {"https://x.example/api//", {"https://x.example/api", "https://x.example/api//"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(signInTarget(c.entered, "https://default.example"), c.expected) << c.entered;
}

TEST(SetupTabModel, CardStatesFollowTheInstallStatus) {
    // Configured and keyed are separate sets: a profile in both is keyed, a profile only
    // configured needs a key, and a profile only in the key set counts as not set up.
    InstallStatus status;
    status.configuredProfiles = {"claude-code", "cursor", "windsurf"};
    status.profilesWithApiKey = {"claude-code", "copilot", "windsurf"};
    struct Case {
        size_t row;
        CardState state;
        const char* text;
        const char* install;
        bool uninstall;
    };
    const Case cases[] = {
        {0, CardState::keyed, "✓ Connected", "Reinstall", true},
        {2, CardState::needsKey, "Needs API key", "Finish setup", true},
        {4, CardState::notSetUp, "Not set up", "Install", false},  // a key alone is not set up
        {1, CardState::notSetUp, "Not set up", "Install", false},
        {3, CardState::notSetUp, "Not set up", "Install", false},  // unavailable rows never count
    };
    // Each row's state comes from its tool's membership in the two sets, and its look is derived
    // from the state alone, so the text, the install title and the Uninstall button always change
    // together.
    for (const Case& c : cases) {
        const CardState state = toolCardState(tools[c.row], status);
        EXPECT_EQ(state, c.state) << tools[c.row].id;
        const CardLook look = cardLook(state);
        EXPECT_EQ(look.statusText, c.text);
        EXPECT_EQ(look.installTitle, c.install);
        EXPECT_EQ(look.showsUninstall, c.uninstall);
    }
    // Colours are checked one channel at a time: keyed uses the accent, needs-key the warning
    // colour, and not-set-up a dot at a quarter alpha beside muted status text.
    EXPECT_EQ(cardLook(CardState::keyed).dot.green, kAccent.green);
    EXPECT_EQ(cardLook(CardState::needsKey).statusColour.blue, kWarning.blue);
    EXPECT_EQ(cardLook(CardState::notSetUp).dot.alpha, 0.25);
    EXPECT_EQ(cardLook(CardState::notSetUp).statusColour.alpha, kMuted.alpha);
}

TEST(SetupTabModel, PickerListsFittingAgentsInOrderThenTheCreateItem) {
    // Agent types are matched exactly after treating `_` and `-` alike, and `mcp` agents fit every
    // tool: for claude-code, `claude_code`, `claude-code` and `mcp` fit while `cursor` and
    // `claude-codex` do not.
    const std::vector<RemoteAgent> agents{
        {"a1", "One", "claude_code"}, {"c1", "Cur", "cursor"},       {"m1", "Mcp", "mcp"},
        {"a2", "Two", "claude-code"}, {"x1", "Odd", "claude-codex"},
    };
    // Fitting agents keep their input order, then come a separator item, marked by its third
    // field, and the create item with the `__create__` value.
    const std::vector<PickerItem> expected{
        {"One", "a1"}, {"Mcp", "m1"}, {"Two", "a2"}, {"", "", true}, {"+ Create new agent…", "__create__"}};
    EXPECT_EQ(agentPickerItems("claude-code", agents), expected);
    // When no agent fits, the list is only the create item, with no separator before it.
    EXPECT_EQ(agentPickerItems("copilot", {{"c1", "Cur", "cursor"}}),
              (std::vector<PickerItem>{{"+ Create new agent…", "__create__"}}));
}

TEST(SetupTabModel, PickerSelectsTheFirstSectionsAgentElseTheFirstItem) {
    // The items are A, B, C (the `mcp` agent fits cursor too), the separator at index 3 and the
    // create item at index 4.
    const std::vector<PickerItem> items =
        agentPickerItems("cursor", {{"a", "A", "cursor"}, {"b", "B", "cursor"}, {"c", "C", "mcp"}});
    struct Case {
        std::vector<ProfileInfo> profiles;
        int expected;
    };
    // Only the first section for the picker's profile is looked at: its slug selects the matching
    // item, and an empty or unknown slug, another profile's section or no section at all selects
    // index 0.
    const Case cases[] = {
        {{{"cursor", "k", "", "b"}}, 1},
        {{{"cursor", "k", "", "b"}, {"cursor", "k", "", "c"}}, 1},  // the first section decides
        {{{"cursor", "k", "", ""}, {"cursor", "k", "", "c"}}, 0},   // ... also when its slug is empty
        {{{"cursor", "k", "", "gone"}}, 0},
        {{{"cursor", "k", "", "__create__"}}, 4},
        {{{"claude-code", "k", "", "c"}}, 0},
        {{}, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(agentPickerSelection(items, "cursor", cases[i].profiles), cases[i].expected) << i;
}

TEST(SetupTabModel, FramesInTheDefaultPanel) {
    using namespace setupframes;
    EXPECT_EQ(managedLabel(kW, kH), (Frame{24, 40, 512, 130}));
    EXPECT_EQ(signInCard(kW, kH), (Frame{24, 20, 512, 280}));
    EXPECT_EQ(footer(kW, kH), (Frame{0, 502, 560, 118}));
    EXPECT_EQ(footerLine(kW, kH), (Frame{0, 502, 560, 1}));
    EXPECT_EQ(healthPill(kW, kH), (Frame{24, 510, 512, 54}));
    EXPECT_EQ(closeButton(kW, kH), (Frame{480, 576, 60, 24}));
    EXPECT_EQ(scrollView(kW, kH), (Frame{0, 0, 560, 502}));
    // With the default footer of 118, a 200-high panel leaves only 82 for the scroll view, so it
    // keeps its floor of 120 and moves up to y -38, its bottom at -38 + 120 = 82, the footer's
    // top, just as 620 - 118 = 502 in the default panel.
    EXPECT_EQ(scrollView(kW, 200), (Frame{0, -38, 560, 120}));  // never lower than 120

    // The sign-in card's own size from `signInCard` above; its children are placed in card
    // coordinates.
    const int cw = 512, ch = 280;
    EXPECT_EQ(signin::title(cw, ch), (Frame{20, 22, 472, 22}));
    EXPECT_EQ(signin::subtitle(cw, ch), (Frame{20, 50, 472, 14}));
    EXPECT_EQ(signin::caption(cw, ch), (Frame{20, 86, 200, 14}));
    EXPECT_EQ(signin::field(cw, ch), (Frame{20, 104, 180, 32}));
    EXPECT_EQ(signin::domain(cw, ch), (Frame{204, 112, 100, 16}));
    EXPECT_EQ(signin::explanation(cw, ch), (Frame{20, 150, 472, 50}));
    EXPECT_EQ(signin::button(cw, ch), (Frame{20, 224, 140, 36}));
    EXPECT_EQ(signin::helpLink(cw, ch), (Frame{170, 232, 200, 20}));
    EXPECT_EQ(signin::message(cw, ch), (Frame{20, 200, 472, 16}));

    // The size of one tool card; with an Uninstall button the picker narrows by 100, to end at 16
    // + 236 = 252, eight short of the button at 260, as the default 16 + 336 = 352 ends eight
    // short of Install at 360.
    const int tw = 512, th = 138;
    EXPECT_EQ(card::dot(tw, th), (Frame{16, 18, 10, 10}));
    EXPECT_EQ(card::name(tw, th), (Frame{32, 12, 240, 20}));
    EXPECT_EQ(card::status(tw, th), (Frame{312, 14, 184, 16}));
    EXPECT_EQ(card::description(tw, th), (Frame{32, 36, 464, 14}));
    EXPECT_EQ(card::picker(tw, th), (Frame{16, 56, 336, 32}));
    EXPECT_EQ(card::install(tw, th), (Frame{360, 54, 136, 36}));
    EXPECT_EQ(card::uninstall(tw, th), (Frame{260, 54, 92, 36}));
    EXPECT_EQ(card::picker(tw, th, true), (Frame{16, 56, 236, 32}));
    EXPECT_EQ(card::message(tw, th), (Frame{16, 108, 480, 16}));
}

TEST(SetupTabModel, SignedInModelHasOneCardPerAvailableToolAndTheTallerDocument) {
    // A signed-in input with one `mcp` agent, which fits every tool and so gives each picker three
    // items: the agent, the separator and the create item.
    SetupInputs inputs;
    inputs.connectApiKey = "tok";
    inputs.cachedAgents = {{"a", "A", "mcp"}};
    inputs.hostedWebDomain = "tervix.example";
    const SetupTabModel model = makeSetupTabModel(inputs, kW, kH);
    EXPECT_EQ(model.state, SetupState::signedIn);
    EXPECT_EQ(model.bannerText, "Signed in — 1 agent available");
    ASSERT_EQ(model.cards.size(), 4u);
    const char* ids[] = {"claude-code", "claude-cowork", "cursor", "copilot"};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(model.cards[k].tool.id, ids[k]);
        // Cards start at y 64, below the banner, and step by 148: a 138-high card and a 10-point
        // gap.
        EXPECT_EQ(model.cards[k].frame, (Frame{24, 64 + 148 * static_cast<int>(k), 512, 138}));
        EXPECT_EQ(model.cards[k].state, CardState::notSetUp);  // before the first detection
        EXPECT_EQ(model.cards[k].pickerItems.size(), 3u);
    }
    EXPECT_EQ(model.documentHeight, 664);
    // The document is at least as tall as the scroll view, which at a panel height of 900 is 900 -
    // 118 = 782, taller than the cards need.
    EXPECT_EQ(makeSetupTabModel(inputs, kW, 900).documentHeight, 782);  // the scroll view's height wins

    inputs.isManaged = true;
    // Management removes every card, whatever the key and agents.
    EXPECT_EQ(makeSetupTabModel(inputs, kW, kH).cards.size(), 0u);
}

// Every tool removed at once ("Remove all Tervix integration") or a hooks file gone unreadable:
// the lines written for the installed cards go with that state; a run's own line stays while it runs.
TEST(SetupTabModel, AKeptLineShowsOnlyWithTheCardStateItWasWrittenFor) {
    // Each kept line records the card state it was written for; it shows while the card is in that
    // state, or while a run for that profile is in flight.
    SetupInputs inputs;
    inputs.connectApiKey = "tok";
    inputs.messageLines["cursor"] = {"✓ Installed. Restart Cursor to activate.", false, CardState::keyed};
    inputs.messageLines["copilot"] = {"✓ Uninstalled.", false, CardState::notSetUp};
    inputs.messageLines["claude-code"] = {"Configuring hooks…", false, CardState::notSetUp};
    inputs.runsInFlight["claude-code"] = {"Configuring hooks…", false, CardState::notSetUp};
    inputs.currentStatus.configuredProfiles = {"cursor", "claude-code"};
    inputs.currentStatus.profilesWithApiKey = {"cursor", "claude-code"};
    // The model is rebuilt on each call, so changes to `inputs` between calls show; `(no card)`
    // tells a missing card from a card without a line.
    const auto line = [&](std::string_view profile) -> std::string {
        for (const ToolCardModel& card : makeSetupTabModel(inputs, kW, kH).cards)
            if (card.tool.profile == profile) return card.messageLine ? card.messageLine->message : "(none)";
        return "(no card)";
    };
    EXPECT_EQ(line("cursor"), "✓ Installed. Restart Cursor to activate.");
    EXPECT_EQ(line("copilot"), "✓ Uninstalled.");
    // Claude Code is keyed here while its line was written for not-set-up, so the in-flight run is
    // what keeps the line.
    EXPECT_EQ(line("claude-code"), "Configuring hooks…");

    // With the status cleared every card is not set up: Cursor's line, written for keyed, goes,
    // and Copilot's not-set-up line now matches.
    inputs.currentStatus = {};
    EXPECT_EQ(line("cursor"), "(none)");
    EXPECT_EQ(line("copilot"), "✓ Uninstalled.");
    EXPECT_EQ(line("claude-code"), "Configuring hooks…");
}

}  // namespace
}  // namespace tervix::app
