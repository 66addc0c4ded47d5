/*
 * Exercises the real `SetupTab` widget tree against an `AppDelegate` whose public fields carry the
 * tab's state both ways: the tests write the connect key, tenant, status and cached agents, the
 * tab reads them when it renders and writes back pointers to the widgets it made. Around it sit a
 * fixture control plane reached over curl, a browser that records the URLs it is asked to open,
 * the keychain store and the config file inside a sandbox, and a run loop on virtual time that
 * drives the sign-in poll timer. Each test renders, then checks frames, texts, colours sampled
 * from screenshots and requests the plane received, following signed-out, signed-in and managed
 * views through sign-in, agent refresh and sign-out. `settle` must run after a re-render before
 * searching the panel, since the old widgets are removed by deferred deletion.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScrollArea>
#include <QTextDocumentFragment>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/CatalogSyncer.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/SignIn/KeychainStore.h"
#include "App/SignIn/SignInFlow.h"
#include "App/Tabs/Setup/SetupTab.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/ElidingLabel.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/PopUpButton.h"
#include "App/Window/Controls/RoundedTextField.h"
#include "App/Window/Controls/TextButton.h"
#include "Platform/Browser/Browser.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Preferences/UserDefaults.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"
#include "tests/App/Tabs/TabWidgetChecks.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ScopedFileModesObeyed.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace setup_tab_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPollPath = "/api/v1/auth/desktop/poll/";
constexpr const char* kAgentsPath = "/api/v1/connect/agents/";
// Three agents of the types `claude_code`, `cursor` and `mcp`; for the claude-code card two of
// them fit, Alpha and Mcp, which gives a picker of four items once the separator and create item
// are added.
constexpr const char* kAgentsBody =
    R"([{"slug":"a1","name":"Alpha","agent_type":"claude_code"},{"slug":"c1","name":"Cur","agent_type":"cursor"},)"
    R"({"slug":"m1","name":"Mcp","agent_type":"mcp"}])";

KeychainStore::ToolCredential credential(std::string token, std::string apiURL, std::string tenant, std::string email,
                                         std::string agent) {
    KeychainStore::ToolCredential out;
    out.token = std::move(token);
    out.apiURL = std::move(apiURL);
    out.tenantSlug = std::move(tenant);
    out.userEmail = std::move(email);
    out.agentSlug = std::move(agent);
    return out;
}

// The widget's centre is mapped into the root's coordinates because the screenshot is taken of the
// root, not of the widget.
QColor pixelAt(const QImage& image, QWidget& root, const QWidget* widget) {
    const QPoint centre = widget->mapTo(&root, widget->rect().center());
    return image.pixelColor(centre);
}

class SetupTabTest : public ::testing::Test {
protected:
    // The panel is shown before the tab exists, so the tab's first render goes into a visible
    // widget; the hooks record tab selections and terminations instead of acting on them.
    SetupTabTest() : scoped_(loop_) {
        showPanel(panel_);
        SetupTab::Hooks hooks;
        hooks.panel = [this] { return &panel_; };
        hooks.selectTab = [this](int index) { selected_.push_back(index); };
        hooks.terminate = [this] { ++terminations_; };
        hooks.signInFlow = flow_.get();
        tab_ = std::make_unique<SetupTab>(delegate_, std::move(hooks));
        std::filesystem::create_directories(sandbox_.configDir());
    }
    ~SetupTabTest() override {
        // The flow is cancelled first so no poll reply reaches a tab being destroyed, and deferred
        // deletes are flushed so widgets the tab scheduled for deletion go before the panel and
        // the delegate do.
        flow_->cancel();
        tab_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Sets the delegate's fields directly, as a stored sign-in would, aiming the control plane at
    // the fixture; nothing is rendered until a test asks.
    void signIn(const std::string& token, const std::string& slug = "") {
        delegate_.connectApiKey = token;
        delegate_.connectTenantSlug = slug;
        delegate_.connectApiUrl = plane_.baseUrl();
    }
    // Runs the poll timer's virtual seconds and the replies that real threads post back.
    bool pumpUntil(const std::function<bool()>& done) {
        // At most 40 rounds of 500 virtual milliseconds, 20 seconds of poll timer in all, before
        // the condition is reported false.
        for (int round = 0; round < 40 && !done(); ++round) {
            loop_.runFor(500ms);
            (void)loop_.runUntil(done, 250ms);
        }
        return done();
    }
    // Widgets replaced by a render are removed with deferred deletion, and until that runs they
    // are still children of `panel_` that a search would find.
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    QWidget* visible(QWidget* widget) { return widget && widget->isVisibleTo(&panel_) ? widget : nullptr; }

    // Members are built in declaration order: the application before any widget, the virtual-time
    // loop before the scope that makes it the main loop, and the client before the flow that uses
    // it.
    QApplication& app_ = qtApp();
    AppSandbox sandbox_;
    platform::RunLoop loop_{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scoped_;
    platform::browser::RecordingBrowser browser_;
    testing::FixtureControlPlane plane_;
    platform::CurlHttpTransport transport_;
    platform::AsyncHttpClient client_{transport_, 2};
    std::shared_ptr<SignInFlow> flow_ = SignInFlow::make(client_);
    AppDelegate delegate_;
    QWidget panel_;
    std::vector<int> selected_;
    int terminations_ = 0;
    std::unique_ptr<SetupTab> tab_;
};

TEST_F(SetupTabTest, EachRenderChoosesTheStateAndPlacesItsWidgets) {
    // Signed out with a tenant: the team field is prefilled with it and also shows it as
    // placeholder.
    delegate_.connectTenantSlug = "acme";
    tab_->renderSetupTab();
    ASSERT_TRUE(delegate_.signInTeamField);
    QWidget* card = delegate_.signInTeamField->parentWidget();
    // Every frame here is one of the `setupframes` values the model test pins, now checked on real
    // widgets.
    EXPECT_EQ(frameOf(card), (Frame{24, 20, 512, 280}));
    EXPECT_EQ(frameOf(delegate_.signInTeamField), (Frame{20, 104, 180, 32}));
    EXPECT_EQ(delegate_.signInTeamField->text(), "acme");
    EXPECT_EQ(delegate_.signInTeamField->placeholderText(), "acme");
    EXPECT_EQ(frameOf(withText<QLabel>(*card, kSignInTitle)), (Frame{20, 22, 472, 22}));
    EXPECT_EQ(frameOf(withText<QLabel>(*card, kSignInExplanation)), (Frame{20, 150, 472, 50}));
    EXPECT_EQ(frameOf(withText<QLabel>(*card, domainCaption(appSettings().hostedWebDomain))),
              (Frame{204, 112, 100, 16}));
    EXPECT_EQ(frameOf(withText<PillButton>(*card, kSignInButton)), (Frame{20, 224, 140, 36}));
    EXPECT_EQ(frameOf(withText<TextButton>(*card, kHelpLink)), (Frame{170, 232, 200, 20}));
    EXPECT_EQ(frameOf(delegate_.signInMessageLabel), (Frame{20, 200, 472, 16}));
    ASSERT_TRUE(delegate_.healthPillLabel);
    EXPECT_EQ(frameOf(delegate_.healthPillLabel->parentWidget()), (Frame{24, 510, 512, 54}));
    EXPECT_EQ(delegate_.healthPillLabel->text(), "Checking system health…");
    EXPECT_EQ(frameOf(withText<TextButton>(panel_, kCloseButton)), (Frame{480, 576, 60, 24}));
    // Pixel (30, 30) falls inside the sign-in card, which starts at (24, 20), so it shows the card
    // fill, white at 3% over the background.
    EXPECT_EQ(screenshot(panel_, "setup-signed-out").pixelColor(30, 30), blend(Qt::white, 0.03, toQColor(kBg)));

    signIn("tok");
    // Claude Code configured and keyed, Cursor configured without a key and the rest not set up,
    // which gives the three install titles checked below.
    InstallStatus status;
    status.configuredProfiles = {"claude-code", "cursor"};
    status.profilesWithApiKey = {"claude-code"};
    delegate_.currentStatus = status;
    delegate_.cachedAgents = {{"a1", "Alpha", "claude-code"}};
    tab_->renderSetupTab();
    settle();
    EXPECT_FALSE(delegate_.signInTeamField);
    auto* scroll = panel_.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_EQ(frameOf(scroll), (Frame{0, 0, 560, 502}));
    // 664 is the model's document height for four cards, taller than the 502-high scroll view, so
    // it scrolls.
    EXPECT_EQ(scroll->widget()->height(), 664);
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(withText<QLabel>(panel_, "Signed in — 1 agent available"));
    ASSERT_EQ(delegate_.perToolInstallBtns.size(), 4u);
    // Four cards for the available tools; Windsurf gets none.
    EXPECT_FALSE(delegate_.perToolInstallBtns.contains("windsurf"));
    const char* profiles[] = {"claude-code", "claude-cowork", "cursor", "copilot"};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(frameOf(delegate_.perToolInstallBtns[profiles[k]]->parentWidget()),
                  (Frame{24, 64 + 148 * k, 512, 138}));
    QWidget* cursorCard = delegate_.perToolInstallBtns["cursor"]->parentWidget();
    EXPECT_EQ(frameOf(delegate_.perToolStatusDots["cursor"]), (Frame{16, 18, 10, 10}));
    EXPECT_EQ(frameOf(delegate_.perToolStatusLabels["cursor"]), (Frame{312, 14, 184, 16}));
    // Cursor's card has an Uninstall button, which the picker stops short of; Copilot's has none.
    EXPECT_EQ(frameOf(delegate_.perToolAgentPickers["cursor"]), (Frame{16, 56, 236, 32}));
    EXPECT_EQ(frameOf(delegate_.perToolAgentPickers["copilot"]), (Frame{16, 56, 336, 32}));
    EXPECT_EQ(frameOf(delegate_.perToolInstallBtns["cursor"]), (Frame{360, 54, 136, 36}));
    EXPECT_EQ(frameOf(withText<PillButton>(*cursorCard, kUninstallButton)), (Frame{260, 54, 92, 36}));
    EXPECT_EQ(frameOf(delegate_.perToolMessageLabels["cursor"]), (Frame{16, 108, 480, 16}));
    EXPECT_EQ(delegate_.perToolInstallBtns["cursor"]->text(), "Finish setup");
    EXPECT_EQ(delegate_.perToolInstallBtns["claude-code"]->text(), "Reinstall");
    EXPECT_EQ(delegate_.perToolInstallBtns["copilot"]->text(), "Install");
    EXPECT_FALSE(withText<PillButton>(*delegate_.perToolInstallBtns["copilot"]->parentWidget(), kUninstallButton));
    auto* picker = static_cast<PopUpButton*>(delegate_.perToolAgentPickers["claude-code"].data());
    // One fitting agent, then the separator at index 1 and the create item at index 2.
    ASSERT_EQ(picker->count(), 3);
    EXPECT_TRUE(picker->isSeparator(1));
    EXPECT_EQ(picker->representedObject(2), "__create__");

    // The footer line and the three dots as drawn.
    const QImage signedIn = screenshot(panel_, "setup-signed-in");
    // Row 502 is the footer's one-point top line, white at 6% over the background; `near` allows
    // for antialiasing in the sampled colour.
    EXPECT_TRUE(near(signedIn.pixelColor(280, 502), blend(Qt::white, 0.06, toQColor(kBg))))
        << signedIn.pixelColor(280, 502).name().toStdString();
    EXPECT_TRUE(near(pixelAt(signedIn, panel_, delegate_.perToolStatusDots["claude-code"]), toQColor(kAccent)));
    EXPECT_TRUE(near(pixelAt(signedIn, panel_, delegate_.perToolStatusDots["cursor"]), toQColor(kWarning)));
    const QColor cardFill = blend(Qt::white, 0.03, toQColor(kBg));
    // A not-set-up dot is white at a quarter alpha over the card fill, not over the window
    // background.
    EXPECT_TRUE(near(pixelAt(signedIn, panel_, delegate_.perToolStatusDots["claude-cowork"]),
                     blend(Qt::white, 0.25, cardFill)));

    // A device identity makes the Mac managed, whatever the sign-in.
    testing::writeFile(sandbox_.hostPath(AppDeviceEnrollment::kIdentityPath), "{}");
    tab_->renderSetupTab();
    settle();
    EXPECT_TRUE(delegate_.perToolInstallBtns.empty());
    QLabel* managed = withText<QLabel>(panel_, kManagedText);
    ASSERT_TRUE(managed);
    EXPECT_EQ(frameOf(managed), (Frame{24, 40, 512, 130}));
    EXPECT_TRUE(managed->wordWrap());
    const QImage managedShot = screenshot(panel_, "setup-managed");
    // The managed view's health dot is white at 45% over the card fill.
    EXPECT_TRUE(near(pixelAt(managedShot, panel_, delegate_.healthPillDot), blend(Qt::white, 0.45, cardFill)));
}

// A long tenant, long agent names and a long failure line from a run stay within the tab: each
// is cut with an ellipsis, its whole text in its tool tip, and the line keeps where to look.
TEST_F(SetupTabTest, LongValuesStayWithinTheTab) {
    // The tenant, the agent name and the failure path are each longer than their frames allow.
    signIn("tok", "acme-engineering-platform-team-production-eu-west-3-sandbox");
    delegate_.currentStatus.configuredProfiles = {"claude-code", "cursor"};
    delegate_.currentStatus.profilesWithApiKey = {"claude-code"};
    delegate_.cachedAgents = {{"a1", "Rilo's Claude Code agent for the platform team's production monorepo", "mcp"}};
    const std::string failure = "Uninstall incomplete: could not write " + sandbox_.home() +
                                "/.claude/settings.json: Permission denied; could not write " + sandbox_.configPath() +
                                ": Permission denied. See /tmp/tervix-install-debug.log.";
    // A failure line written for the needs-key state, which Cursor is in here, so the kept line
    // shows.
    delegate_.toolMessageLines["cursor"] = {failure, true, CardState::needsKey};
    tab_->renderSetupTab();
    settle();
    (void)screenshot(panel_, "setup-long-values");
    expectWithinWidth(panel_);
    auto* line = delegate_.perToolMessageLabels["cursor"].data();
    ASSERT_NE(line, nullptr);
    // The message line keeps its end, where the log is named, so it cannot be cut only at the
    // tail.
    EXPECT_TRUE(line->shownText().endsWith("install-debug.log.")) << line->shownText().toStdString();
    EXPECT_TRUE(line->toolTip().contains("settings.json")) << line->toolTip().toStdString();
    auto* banner = withText<ElidingLabel>(
        panel_, signedInBannerText(delegate_.connectTenantSlug, 1, appSettings().hostedWebDomain));
    ASSERT_NE(banner, nullptr);
    EXPECT_TRUE(banner->shownText().contains(QChar(0x2026))) << banner->shownText().toStdString();
    // The banner is cut in the tenant, with the ellipsis, while the hosted domain at its end stays
    // whole.
    EXPECT_TRUE(banner->shownText().endsWith(QString::fromStdString(appSettings().hostedWebDomain)));
    QComboBox* picker = delegate_.perToolAgentPickers["cursor"];
    // The picker's tool tip is rich text whose plain text is the selected agent's full name.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(picker->toolTip()).toPlainText(), picker->currentText());
}

// A managed list as device management writes it (binary property list by plistlib) puts the
// managed card up even over a stored sign-in.
TEST_F(SetupTabTest, ManagedPreferencesShowTheManagedCardOverAStoredSignIn) {
    // A stored sign-in is loaded first, so the test shows management overriding it rather than a
    // signed-out tab.
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", "https://cp.example", "acme", "", "acme")));
    tab_->loadConnectState();
    const std::string path = sandbox_.hostPath(platform::managedPreferencesPath(ManagedConfigBridge::kDomain));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The managed preferences file is written by Python's `plistlib` in binary format, so the tab
    // reads a real binary property list rather than one the test's own code produced.
    const auto written = testing::runChild(
        {"python3", "-c",
         "import plistlib, sys\nopen(sys.argv[1], 'wb').write(plistlib.dumps({'api_key': 'k', 'api_url': "
         "'https://cp.example/'}, fmt=plistlib.FMT_BINARY))\n",
         path});
    ASSERT_EQ(written.exitCode, 0) << written.err;
    std::filesystem::permissions(path, std::filesystem::perms(0644));
    tab_->renderSetupTab();
    // Management does not erase the stored key; it only hides the signed-in view and its Sign out
    // button.
    EXPECT_EQ(delegate_.connectApiKey, "tok");
    EXPECT_TRUE(withText<QLabel>(panel_, kManagedText));
    EXPECT_FALSE(withText<TextButton>(panel_, kSignOutButton));
}

TEST_F(SetupTabTest, ConnectStateComesFromTheKeychainElseEveryConnectSection) {
    // Two `[connect]` sections with a `[cursor]` section between them: each later connect section
    // overrides the earlier one's keys, except where its value is empty.
    testing::writeFile(sandbox_.configPath(),
                       "[connect]\napi_key = k1\napi_url = https://one.example\nagent_slug = first\n"
                       "[cursor]\napi_key = other\n"
                       "[connect]\napi_key = k2\napi_url = \nagent_slug = second\n");
    delegate_.connectApiUrl = "https://default.example";
    tab_->loadConnectState();
    EXPECT_EQ(delegate_.connectApiKey, "k2");
    EXPECT_EQ(delegate_.connectApiUrl, "https://one.example");  // the later empty URL changes nothing
    // The tenant slug is taken from the section's `agent_slug`.
    EXPECT_EQ(delegate_.connectTenantSlug, "second");

    // The keychain, once it holds a credential, takes precedence over the config file.
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", "https://kc.example", "acme", "a@b.c", "acme")));
    tab_->loadConnectState();
    EXPECT_EQ(delegate_.connectApiKey, "tok");
    EXPECT_EQ(delegate_.connectApiUrl, "https://kc.example");
    EXPECT_EQ(delegate_.connectTenantSlug, "acme");

    ASSERT_TRUE(KeychainStore::remove("connect"));
    std::filesystem::remove(sandbox_.configPath());
    tab_->loadConnectState();
    // With neither source, loading leaves the fields as they were rather than clearing them.
    EXPECT_EQ(delegate_.connectApiKey, "tok");  // neither source: the fields keep their values
}

TEST_F(SetupTabTest, AgentsRefreshFillsThePickersAndAFailureLeavesOnlyTheCreateItem) {
    plane_.route(kAgentsPath, reply(200, kAgentsBody));
    // The claude-code section's saved agent selects Mcp in that card's picker once the list
    // arrives.
    testing::writeFile(sandbox_.configPath(), "[claude-code]\napi_key = k\nagent_slug = m1\n");
    signIn("tok");
    tab_->refreshAgentsList();
    // The fetch works with what the fields held at the call, not what the main thread writes later.
    delegate_.connectApiKey = "changed";
    // The URL now points at a closed loopback port, so a fetch that read the fields late would
    // fail instead of reaching the fixture.
    delegate_.connectApiUrl = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    ASSERT_TRUE(loop_.runUntil([&] { return delegate_.cachedAgents.size() == 3; }, 5s));
    ASSERT_EQ(plane_.requestsTo(kAgentsPath).size(), 1u);
    EXPECT_EQ(plane_.requestsTo(kAgentsPath).at(0).header("x-tvx-key"), "tok");
    // Restores the fields changed above so the second refresh below goes to the fixture with the
    // real key.
    signIn("tok");
    auto* picker = static_cast<PopUpButton*>(delegate_.perToolAgentPickers["claude-code"].data());
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->count(), 4);  // Alpha, Mcp, separator, create
    // Alpha, Mcp, separator, create: Mcp at index 1 is the section's saved `m1`.
    EXPECT_EQ(picker->currentIndex(), 1);
    EXPECT_EQ(picker->representedObject(picker->currentIndex()), "m1");
    EXPECT_TRUE(withText<QLabel>(panel_, "Signed in — 3 agents available"));

    // A server error empties the cached agents rather than keeping the last list, and the pickers
    // fall back to the create item alone.
    plane_.route(kAgentsPath, reply(500, "{}"));
    tab_->refreshAgentsList();
    ASSERT_TRUE(loop_.runUntil([&] { return delegate_.cachedAgents.empty(); }, 10s));
    picker = static_cast<PopUpButton*>(delegate_.perToolAgentPickers["claude-code"].data());
    EXPECT_EQ(picker->count(), 1);
    EXPECT_TRUE(withText<QLabel>(panel_, "Signed in — 0 agents available"));
}

TEST_F(SetupTabTest, SignInThroughTheBrowserStoresTheConnectStateThenShowsTheSignedInView) {
    plane_.route(kPollPath, reply(200, R"({"token": "tok-1", "tenant": "acme", "user_email": "new@b.c"})"));
    plane_.route(kAgentsPath, reply(200, kAgentsBody, 300));
    // A keychain entry holding only an old email, which the sign-in replaces as a whole.
    ASSERT_TRUE(KeychainStore::save("connect", credential("", "", "", "old@b.c", "")));
    tab_->renderSetupTab();
    // Spaces and a trailing slash around the fixture's address, which the click must trim to the
    // bare base URL.
    delegate_.signInTeamField->setText(QString::fromStdString("  " + plane_.baseUrl() + "/  "));
    withText<PillButton>(panel_, kSignInButton)->click();
    EXPECT_EQ(delegate_.connectApiUrl, plane_.baseUrl());
    EXPECT_EQ(delegate_.signInMessageLabel->text(), "Opening browser to sign in…");
    EXPECT_EQ(delegate_.signInMessageLabel->palette().color(QPalette::WindowText), toQColor(kAccent));
    ASSERT_EQ(browser_.urls().size(), 1u);
    EXPECT_EQ(browser_.urls()[0].rfind(plane_.baseUrl() + "/auth/desktop?", 0), 0u) << browser_.urls()[0];

    // The poll timer runs on virtual time, so `pumpUntil` advances it until the poll reply has
    // stored the token.
    ASSERT_TRUE(pumpUntil([&] { return delegate_.connectApiKey == "tok-1"; }));
    EXPECT_EQ(delegate_.signInMessageLabel->text(), "Signed in as \u2068new@b.c\u2069");
    EXPECT_TRUE(delegate_.signInTeamField) << "the signed-in view waits for the agents";
    const auto stored = KeychainStore::load("connect");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->tenantSlug, "acme");
    // The tenant from the poll reply also becomes the stored agent slug.
    EXPECT_EQ(stored->agentSlug, "acme");
    const std::string config = testing::readFile(sandbox_.configPath());
    EXPECT_NE(config.find("[connect]"), std::string::npos);
    EXPECT_NE(config.find("api_key = tok-1"), std::string::npos);
    EXPECT_NE(config.find("agent_slug = acme"), std::string::npos);
    // The email goes to the keychain only, never into the config file.
    EXPECT_EQ(config.find("user_email"), std::string::npos);

    // The signed-in view replaces the sign-in card only once the agents have arrived, and a single
    // agents request serves the sign-in.
    ASSERT_TRUE(loop_.runUntil([&] { return delegate_.cachedAgents.size() == 3; }, 10s));
    settle();
    EXPECT_FALSE(delegate_.signInTeamField);
    EXPECT_EQ(delegate_.perToolInstallBtns.size(), 4u);
    EXPECT_EQ(plane_.requestsTo(kAgentsPath).size(), 1u);
    // A catalog sync follows the sign-in; `waitFor` waits on real time because the request is made
    // on another thread.
    ASSERT_TRUE(testing::waitFor([&] { return !plane_.requestsTo(CatalogSyncer::kCatalogEndpoint).empty(); }, 5s));
}

TEST_F(SetupTabTest, ATenantNameKeepsTheDefaultControlPlane) {
    tab_->renderSetupTab();
    // A name without a scheme is a tenant: the control plane stays the default and only the
    // browser address changes to the tenant's subdomain.
    delegate_.signInTeamField->setText(" acme ");
    tab_->signInClicked();
    EXPECT_EQ(delegate_.connectApiUrl, kApiUrl());
    ASSERT_EQ(browser_.urls().size(), 1u);
    EXPECT_EQ(browser_.urls()[0].rfind("https://acme." + appSettings().hostedWebDomain + "/auth/desktop?", 0), 0u)
        << browser_.urls()[0];
}

TEST_F(SetupTabTest, EveryClickBeforeTheNotificationAddsAnObserverThatRunsOnce) {
    plane_.route(kAgentsPath, reply(200, "[]"));
    tab_->renderSetupTab();
    delegate_.signInTeamField->setText(QString::fromStdString(plane_.baseUrl()));
    // Two clicks before any notification register two observers.
    tab_->signInClicked();
    tab_->signInClicked();
    // Cancelling stops the poll, so the notifications posted below are the only path to a sign-in.
    flow_->cancel();
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", plane_.baseUrl(), "", "a@b.c", "")));
    auto& centre = platform::NotificationCenter::defaultCenter();
    centre.post(std::string(SignInFlow::signedInNotification));
    centre.post(std::string(SignInFlow::signedInNotification));
    // Two observers and two posts would make four agents requests if the observers stayed;
    // removing each after its first run gives two.
    ASSERT_TRUE(testing::waitFor([&] { return plane_.requestsTo(kAgentsPath).size() == 2; }, 5s));
    // A further 200 virtual milliseconds show no late third request.
    loop_.runFor(200ms);
    EXPECT_EQ(plane_.requestsTo(kAgentsPath).size(), 2u);
}

TEST_F(SetupTabTest, ANotificationWithoutACredentialReportsItInRed) {
    tab_->renderSetupTab();
    tab_->signInClicked();
    flow_->cancel();
    // No credential has been stored, so the observer finds nothing to read.
    platform::NotificationCenter::defaultCenter().post(std::string(SignInFlow::signedInNotification));
    EXPECT_EQ(delegate_.signInMessageLabel->text(), "Sign-in callback didn't deliver a token.");
    // The error red is checked as its exact components.
    EXPECT_EQ(delegate_.signInMessageLabel->palette().color(QPalette::WindowText), QColor::fromRgbF(1, 0.4F, 0.4F));
    EXPECT_TRUE(delegate_.connectApiKey.empty());
}

// The signed-in address and the tenant come from the control plane: markup in them shows as
// written, in the sign-in message and in the banner.
TEST_F(SetupTabTest, MarkupFromTheControlPlaneShowsAsWritten) {
    plane_.route(kAgentsPath, reply(200, R"([{"slug":"a1","name":"<i>Alpha</i>","agent_type":"claude_code"}])"));
    tab_->renderSetupTab();
    tab_->signInClicked();
    flow_->cancel();
    // Markup in the email and tenant as they come from the control plane.
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", plane_.baseUrl(), "<b>acme</b>", "<b>a@b.c</b>", "")));
    platform::NotificationCenter::defaultCenter().post(std::string(SignInFlow::signedInNotification));
    // The isolate marks wrap the email as they wrap the tenant in the banner.
    expectShownAsWritten(panel_, "Signed in as \u2068<b>a@b.c</b>\u2069");

    ASSERT_TRUE(loop_.runUntil([&] { return !delegate_.cachedAgents.empty(); }, 10s));
    settle();
    ASSERT_FALSE(delegate_.signInTeamField);
    expectShownAsWritten(panel_, "Signed in to \u2068<b>acme</b>\u2069");
}

TEST_F(SetupTabTest, SignOutForgetsTheKeyButKeepsTheControlPlane) {
    // The config file and the keychain both hold the sign-in, so sign-out must clear both.
    testing::writeFile(sandbox_.configPath(),
                       "[connect]\napi_key = tok\napi_url = https://cp.example\nagent_slug = acme\n");
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", "https://cp.example", "acme", "", "acme")));
    tab_->loadConnectState();
    delegate_.cachedAgents = {{"a", "A", "mcp"}};
    tab_->renderSetupTab();
    withText<TextButton>(panel_, kSignOutButton)->click();
    settle();
    EXPECT_TRUE(delegate_.connectApiKey.empty());
    EXPECT_TRUE(delegate_.connectTenantSlug.empty());
    EXPECT_TRUE(delegate_.cachedAgents.empty());
    // The control plane address survives, so the next sign-in goes to the same place.
    EXPECT_EQ(delegate_.connectApiUrl, "https://cp.example");
    EXPECT_FALSE(KeychainStore::load("connect"));
    const std::string config = testing::readFile(sandbox_.configPath());
    // The key is written back empty rather than its line removed, and the URL line stays.
    EXPECT_NE(config.find("api_key = \n"), std::string::npos) << config;
    EXPECT_NE(config.find("api_url = https://cp.example"), std::string::npos) << config;
    EXPECT_TRUE(delegate_.signInTeamField);
}

// A read-only ~/.tervix keeps the key in the profile file, which the next start reads: the user
// is still signed in, and the banner says why in the error colour, its whole text in the tool tip.
TEST_F(SetupTabTest, ASignOutThatCannotClearTheKeySaysSoAndStaysSignedIn) {
    const std::string config = "[connect]\napi_key = tok\napi_url = https://cp.example\nagent_slug = acme\n";
    testing::writeFile(sandbox_.configPath(), config);
    ASSERT_TRUE(KeychainStore::save("connect", credential("tok", "https://cp.example", "acme", "", "acme")));
    tab_->loadConnectState();
    tab_->renderSetupTab();
    // The config directory is made read-only so the config write fails during sign-out.
    ASSERT_EQ(::chmod(sandbox_.configDir().c_str(), 0500), 0);
    {
        // Within this scope the file modes are honoured, so the click's write does fail.
        const testing::ScopedFileModesObeyed asAUser;
        withText<TextButton>(panel_, kSignOutButton)->click();
    }
    ::chmod(sandbox_.configDir().c_str(), 0700);
    settle();

    // The banner names the file it could not write and the reason.
    const std::string why = "Sign-out failed: could not write " + sandbox_.configPath() + ": Permission denied.";
    auto* banner = withText<ElidingLabel>(panel_, why);
    ASSERT_NE(banner, nullptr) << "the banner does not say why";
    EXPECT_EQ(banner->palette().color(QPalette::WindowText), toQColor(kErrorRed));
    EXPECT_TRUE(banner->toolTip().contains(QString::fromStdString(sandbox_.configPath())))
        << banner->toolTip().toStdString();
    EXPECT_FALSE(delegate_.signInTeamField) << "the sign-in card shows while the key stays";
    EXPECT_EQ(delegate_.connectApiKey, "tok");
    // The keychain entry is kept too, so both sources still agree that the user is signed in.
    EXPECT_TRUE(KeychainStore::load("connect"));
    EXPECT_EQ(testing::readFile(sandbox_.configPath()), config);
    tab_->loadConnectState();
    EXPECT_EQ(delegate_.connectApiKey, "tok") << "the next start is signed in";

    // Once the folder takes the write, the same button signs out and the message goes.
    withText<TextButton>(panel_, kSignOutButton)->click();
    settle();
    EXPECT_TRUE(delegate_.connectApiKey.empty());
    EXPECT_FALSE(KeychainStore::load("connect"));
    EXPECT_TRUE(delegate_.signInTeamField);
    EXPECT_EQ(withText<ElidingLabel>(panel_, why), nullptr);
}

TEST_F(SetupTabTest, HelpCloseAndTroubleshootButtons) {
    tab_->renderSetupTab();
    // With no tenant the help link opens the `app` subdomain; setting a tenant afterwards changes
    // the next opening only.
    withText<TextButton>(panel_, kHelpLink)->click();
    delegate_.connectTenantSlug = "acme";
    tab_->openApiKeysHelp();
    const std::string& domain = appSettings().hostedWebDomain;
    EXPECT_EQ(browser_.urls(), (std::vector<std::string>{"https://app." + domain + "/settings/api-keys",
                                                         "https://acme." + domain + "/settings/api-keys"}));
    withText<PillButton>(panel_, kTroubleshootButton)->click();
    // Troubleshoot asks the window to select tab 7, once.
    EXPECT_EQ(selected_, std::vector<int>{7});
    withText<TextButton>(panel_, kCloseButton)->click();
    EXPECT_EQ(terminations_, 1);
}

TEST_F(SetupTabTest, CloseEndsTheApplicationsEventLoop) {
    SetupTab::Hooks hooks;
    hooks.panel = [this] { return &panel_; };
    // A tab of its own with only the panel hook and no terminate hook, beside the fixture's own
    // `tab_`.
    SetupTab tab(delegate_, std::move(hooks));
    tab.renderSetupTab();
    TextButton* close = withText<TextButton>(panel_, kCloseButton);
    ASSERT_TRUE(close);
    // The click is queued with a zero timer so it runs inside `exec`; the test passes only if
    // Close then makes `exec` return 0.
    QTimer::singleShot(0, close, [close] { close->click(); });
    EXPECT_EQ(QApplication::exec(), 0);  // returns only once the application is told to quit
}

TEST(SetupControls, ElidingLabelCutsAtTheTailAndKeepsItsText) {
    qtApp();
    // The label keeps its whole 200 characters while showing only what fits in 60 points.
    ElidingLabel label(QString(200, QChar('x')));
    label.resize(60, 16);
    EXPECT_EQ(label.text().size(), 200);
    EXPECT_TRUE(label.shownText().endsWith(QChar(0x2026))) << label.shownText().toStdString();
    EXPECT_TRUE(label.shownText().startsWith("x"));

    // The whole text is the tool tip, markup included as written; a middle cut keeps both ends.
    label.setText("Uninstall incomplete: <b>x</b> could not be written. See /tmp/tervix-install-debug.log.");
    label.resize(200, 16);
    // The tool tip is rich text whose plain text equals the label's text, so markup in the text is
    // shown as written, not applied.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(label.toolTip()).toPlainText(), label.text());
    label.setElideMode(Qt::ElideMiddle);
    EXPECT_TRUE(label.shownText().startsWith("Uninstall")) << label.shownText().toStdString();
    EXPECT_TRUE(label.shownText().endsWith("debug.log.")) << label.shownText().toStdString();
    // An empty text leaves no tool tip behind.
    label.setText("");
    EXPECT_TRUE(label.toolTip().isEmpty());
}

}  // namespace
}  // namespace setup_tab_test
}  // namespace tervix::app
