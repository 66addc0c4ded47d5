/*
 * Tests AppDelegate inside an AppSandbox. The captures credentials callback reads the delegate's
 * current fields, even after the delegate is gone. Opened URLs reach the sign-in flow. The status
 * item brings a closed window back. Keyboard focus lands on the right widget once the launch steps
 * have run. The widget tests call qtApp before making widgets.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/RoundedTextField.h"
#include "App/Window/MainWindow.h"
#include "App/Window/TabButton.h"
#include "App/Window/WindowShell.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"

namespace tervix::app {
namespace {

TEST(AppDelegate, CapturesCredentialsAreReadAtEachCallAndEmptyOnceTheDelegateIsGone) {
    AppSandbox sandbox;
    auto delegate = std::make_unique<AppDelegate>();
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    // The credentials are a callable, not a snapshot: each call reads the delegate as it is at
    // that moment, as the key and URL set below show.
    const CapturesLoader::Credentials credentials = delegate->capturesCredentials();
    EXPECT_EQ(credentials().apiKey, "");
    // With nothing set, the key is empty and the URL is kApiUrl().
    EXPECT_EQ(credentials().apiUrl, kApiUrl());

    delegate->connectApiKey = "tvx_live_key";
    delegate->connectApiUrl = "https://tenant.example";
    const CaptureCredentials now = credentials();
    EXPECT_EQ(now.apiKey, "tvx_live_key");
    EXPECT_EQ(now.apiUrl, "https://tenant.example");

    // After the delegate is destroyed the same callable still works and returns an empty key and
    // URL.
    delegate.reset();
    const CaptureCredentials gone = credentials();
    EXPECT_EQ(gone.apiKey, "");
    EXPECT_EQ(gone.apiUrl, "");
}

TEST(AppDelegate, OpenedUrlsGoToTheSignInFlowInOrder) {
    AppSandbox sandbox;
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    AppDelegate delegate;
    // Both tervix callbacks carry nonces that were never issued, so each logs one mismatch line;
    // the https URL adds no line, leaving two in all.
    delegate.application({"tervix://auth/callback?nonce=x&token=y", "https://elsewhere.example/",
                          "tervix://auth/callback?nonce=z&token=y"});
    platform::setLogSink(nullptr);
    EXPECT_EQ(log->count("sign-in nonce mismatch — ignoring callback"), 2u) << logText(*log);
}

TEST(AppDelegate, TheStatusItemBringsTheHiddenWindowBack) {
    AppSandbox sandbox;
    qtApp();
    AppDelegate delegate;
    delegate.openFromMenu();  // no window yet: nothing to show
    delegate.window = std::make_unique<QWidget>();
    // Closing hides the window, so the second openFromMenu has to show it again.
    delegate.window->close();
    delegate.openFromMenu();
    EXPECT_TRUE(delegate.window->isVisible());
    delegate.window->hide();
}

// Keyboard users start typing at once: in the sign-in's team field when signed out, else on the
// first tab, from where the arrows move along the row.
TEST(AppDelegate, TheLaunchFocusesTheTeamFieldWhenSignedOutElseTheFirstTab) {
    AppSandbox sandbox;
    qtApp();
    // A virtual-time loop is made the main loop; this test never advances it.
    platform::RunLoop loop(platform::RunLoop::Clock::virtualTime);
    platform::ScopedMainRunLoop scoped(loop);
    // Each pass builds a fresh delegate; only the API key decides whether it counts as signed in.
    for (const bool signedIn : {false, true}) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        AppDelegate delegate;
        if (signedIn) delegate.connectApiKey = "tvx_live_key";
        delegate.window = createMainWindow();
        delegate.buildShell();
        delegate.renderSetupTab();
        delegate.selectTab(0);
        delegate.showWindow();
        // Signed in, focus must be on the first tab button; signed out, it must be on the sign-in
        // team field.
        QWidget* const expected =
            signedIn ? static_cast<QWidget*>(delegate.shell->tabButtons.front()) : delegate.signInTeamField.data();
        // Stops the pass if the expected widget was never built, so a null cannot match a null
        // focus widget.
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(delegate.window->focusWidget(), expected);
        delegate.window->hide();
    }
}

}  // namespace
}  // namespace tervix::app
