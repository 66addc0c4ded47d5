#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

#include "App/Window/AppDelegate.h"
#include "Platform/Log/Log.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/QtTestSupport.h"

namespace tervix::app {
namespace {

TEST(AppDelegate, CapturesCredentialsAreReadAtEachCallAndEmptyOnceTheDelegateIsGone) {
    AppSandbox sandbox;
    auto delegate = std::make_unique<AppDelegate>();
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    const CapturesLoader::Credentials credentials = delegate->capturesCredentials();
    EXPECT_EQ(credentials().apiKey, "");
    EXPECT_EQ(credentials().apiUrl, kApiUrl());

    delegate->connectApiKey = "tvx_live_key";
    delegate->connectApiUrl = "https://tenant.example";
    const CaptureCredentials now = credentials();
    EXPECT_EQ(now.apiKey, "tvx_live_key");
    EXPECT_EQ(now.apiUrl, "https://tenant.example");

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
    delegate.window->close();
    delegate.openFromMenu();
    EXPECT_TRUE(delegate.window->isVisible());
    delegate.window->hide();
}

}  // namespace
}  // namespace tervix::app
