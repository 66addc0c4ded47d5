// Texts from files the user's tools write, as the real window application shows them through
// its UI probe: a hooks file left with an unclosed string, one too large to inspect, and a
// tenant whose own directional controls try to reorder the caption around it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/BackgroundProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/OffscreenWindowEnvironment.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"

namespace tervix::app {
namespace outside_texts_program_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::UiProbeClient;

const std::string kProgram = (tervix::testing::binDir() + "/../Tervix Setup.app/Contents/MacOS/Tervix Setup");

TEST(OutsideTextsProgram, LongReasonsLargeFilesAndDirectionalControlsShowBounded) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply agents;
    agents.body = "[]";
    plane.route("/api/v1/connect/agents/", agents);
    const std::string home = sandbox.home();
    std::filesystem::create_directories(home + "/.tervix");
    testing::writeFile(home + "/.tervix/config", "[connect]\napi_key = tvx_connect_KEY0001\napi_url = " +
                                                     plane.baseUrl() + "\nagent_slug = acme\u2069\u202Egnp.exe\n");
    ::chmod((home + "/.tervix/config").c_str(), 0600);
    std::filesystem::create_directories(home + "/.cursor");
    testing::writeFile(home + "/.cursor/hooks.json", R"({"version":1,"hooks":{},"x":")" + std::string(2'000'000, 'a'));
    std::filesystem::create_directories(home + "/.claude");
    testing::writeFile(home + "/.claude/settings.json", "{}" + std::string((5u << 20) - 2, ' '));

    const std::string socket = home + "/probe.sock";
    const testing::BackgroundProcess setup({kProgram}, home, testing::offscreenWindowEnvironment(sandbox, socket));
    ASSERT_TRUE(setup.started());
    UiProbeClient probe(socket);
    ASSERT_TRUE(probe.connect(60s)) << "the application never served its UI probe";

    // The tenant's controls show as code points inside its isolate; the domain stays after it.
    const std::string signedIn = "Signed in to \u2068acme<U+2069><U+202E>gnp.exe\u2069.tervix.dev";
    const auto setupTab = probe.waitFor(
        "texts", [&](const json& reply) { return !UiProbeClient::textsContaining(reply, signedIn).empty(); }, 60s);
    ASSERT_TRUE(setupTab);
    EXPECT_FALSE(UiProbeClient::textsContaining(*setupTab, signedIn).empty()) << *setupTab;
    EXPECT_TRUE(UiProbeClient::textsContaining(*setupTab, "\u202E").empty()) << *setupTab;

    // The Hooks tab: a few hundred bytes of the parser's reason, and the large file unread.
    const auto selected = probe.request("select Hooks");
    ASSERT_TRUE(selected && selected->value("selected", json()) == "Hooks");
    const auto hooksTab = probe.waitFor(
        "texts",
        [](const json& reply) {
            return !UiProbeClient::textsContaining(reply, "File is not valid JSON").empty() &&
                   UiProbeClient::showsText(reply, "too large to inspect");
        },
        60s);
    ASSERT_TRUE(hooksTab);
    const auto rejected = UiProbeClient::textsContaining(*hooksTab, "File is not valid JSON");
    ASSERT_EQ(rejected.size(), 1u) << *hooksTab;
    const std::string reason = rejected[0].value("text", "");
    EXPECT_LT(reason.size(), 500u);
    EXPECT_NE(reason.find("missing closing quote"), std::string::npos) << reason;
    EXPECT_TRUE(UiProbeClient::showsText(*hooksTab, "too large to inspect")) << *hooksTab;
    EXPECT_TRUE(
        UiProbeClient::showsText(*hooksTab, "The file holds 5 MiB; the Hooks tab reads files of at most 4 MiB."))
        << *hooksTab;
    EXPECT_TRUE(probe.request("ping").has_value());
}

}  // namespace
}  // namespace outside_texts_program_test
}  // namespace tervix::app
