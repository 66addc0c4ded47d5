/*
 * Test base for code that edits the Claude settings file in a sandboxed home. The constructor lays
 * out an application bundle in the home's Applications folder with an executable tvx-hook stub,
 * makes it the bundle root, and captures the log until destruction. Helpers read and write
 * ~/.claude/settings.json, parse it or its hooks member, ask jq for another program's view of it,
 * build the quoted command a hook is expected to hold, and search the log by level and message.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix::app {

// A sandboxed home and an application bundle whose Contents/Helpers holds a tvx-hook file,
// with the log captured. `bundleName` may hold blanks and quotes.
class ClaudeSettingsFixture : public ::testing::Test {
protected:
    // bundle_ reads sandbox_ and root_ reads bundle_, so this relies on the members' declaration
    // order: sandbox_, bundle_, root_.
    explicit ClaudeSettingsFixture(const std::string& bundleName = "Tervix Setup.app")
        : bundle_(sandbox_.home() + "/Applications/" + bundleName), root_(bundle_) {
        std::filesystem::create_directories(bundle_ + "/Contents/Helpers");
        testing::writeFile(hookPath(), "#!/bin/sh\nexit 0\n");
        ::chmod(hookPath().c_str(), 0755);
        platform::setLogSink(log_);
    }
    ~ClaudeSettingsFixture() override { platform::setLogSink(nullptr); }

    [[nodiscard]] std::string hookPath() const { return bundle_ + "/Contents/Helpers/tvx-hook"; }
    [[nodiscard]] std::string claudeDir() const { return sandbox_.home() + "/.claude"; }
    [[nodiscard]] std::string settingsPath() const { return claudeDir() + "/settings.json"; }
    [[nodiscard]] std::string backupPath() const { return claudeDir() + "/settings.json.bak"; }
    [[nodiscard]] std::string text() const { return testing::readFile(settingsPath()); }

    void writeSettings(const std::string& content) const { testing::writeFile(settingsPath(), content); }
    void writeJson(const platform::json::Value& content) const { writeSettings(platform::json::dumpPretty(content)); }
    // A parse failure is reported, then an empty object is returned so the caller's checks still
    // run.
    [[nodiscard]] platform::json::Value settings() const {
        auto parsed = platform::json::parseObject(text());
        EXPECT_TRUE(parsed) << text();
        return parsed.value_or(platform::json::Value::object());
    }
    // Yields a null value when the settings have no hooks member.
    [[nodiscard]] platform::json::Value hooks() const { return settings().value("hooks", platform::json::Value()); }

    // jq's compact answer for the settings file, as another program reads it.
    [[nodiscard]] std::string jq(const std::string& filter) const {
        // -c prints jq's compact output, which callers compare as text; a non-zero exit is
        // reported with jq's stderr.
        const auto result = testing::runChild({"jq", "-c", filter, settingsPath()});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // The quoted hook path and profile, as an installed command reads.
    [[nodiscard]] std::string command(const std::string& profile) const {
        // Single quotes keep a bundle path with blanks as one word when the command is run by a
        // shell.
        return "'" + hookPath() + "' --profile " + profile;
    }

    // True only for an entry whose message and level both match exactly.
    [[nodiscard]] bool logged(platform::LogLevel level, const std::string& message) const {
        for (const auto& entry : log_->entries()) {
            if (entry.message == message && entry.level == level) return true;
        }
        return false;
    }

    testing::Sandbox sandbox_;
    std::string bundle_;
    platform::bundle::ScopedBundleRoot root_;
    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
};

}  // namespace tervix::app
