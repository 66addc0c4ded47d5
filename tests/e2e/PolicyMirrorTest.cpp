// The setup application's policy mirror beside the running policy poller: however the user's
// policy file is replaced, by the poller's writes or by mv and cp, both mirrors end equal to it.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <thread>

#include "App/PolicyBridge.h"
#include "Platform/Log/Log.h"
#include "Shared/PolicyPaths.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::RecordedRequest;
using testing::waitFor;

constexpr const char* kPoll = "/api/tervix/v1/connect/guard-config/";
// The poller is fed policies v1 to v12 in turn, while the user thread below makes twice that many
// replacements, 24 in all.
constexpr int kBurst = 12;

// The tag appears in both the etag and the blocked domain, so each version differs in bytes; for
// example, "v3" gives etag "v3" and domain "v3.test".
std::string policy(const std::string& tag) {
    return R"({"etag":")" + tag + R"(","block_domains":[")" + tag + R"(.test"]})";
}

bool logged(std::string_view text) {
    for (const auto& entry : platform::readLogStore())
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

TEST(PolicyMirrorProgram, ABurstFromThePollerAndFromMvAndCpEndsWithBothMirrorsEqualToTheSource) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    // Each tag the poller holds is answered at once with the next policy, up to the last one,
    // which is then held as unchanged.
    plane.route(kPoll, [](const RecordedRequest& request) {
        const std::string held = request.header("If-None-Match");
        int next = 1;
        // The held header is quoted: for "\"v3\"", held[1] is 'v', and stoi("3\"") stops at the
        // quote and gives 3, so the next policy is v4. Any other tag, or one of three characters
        // or fewer (which stoi could not parse), jumps past the burst and is answered with 304.
        if (!held.empty()) next = held.size() > 3 && held[1] == 'v' ? std::stoi(held.substr(2)) + 1 : kBurst + 1;
        // Past v12 the poll is held for 300 ms as unchanged, so the poller does not spin.
        if (next > kBurst) {
            FixtureReply unchanged;
            unchanged.status = 304;
            unchanged.delayMs = 300;
            return unchanged;
        }
        FixtureReply changed;
        changed.body = policy("v" + std::to_string(next));
        return changed;
    });
    plane.route("/api/tervix/v1/guard/effective/", [](const RecordedRequest&) {
        FixtureReply effective;
        effective.body = R"({"effective":{}})";
        return effective;
    });
    const std::string folder = sandbox.home() + "/.tervix";
    testing::writeFile(folder + "/config",
                       "[connect]\napi_url = " + plane.baseUrl() + "\napi_key = k\nagent_slug = team\n");
    const std::string source = folder + "/policy.json";

    const testing::BackgroundProcess bridge({std::string(TERVIX_BIN_DIR) + "/policy_bridge_harness"}, "",
                                            sandbox.childEnvironment());
    ASSERT_TRUE(bridge.started());
    // The bridge's watch must be in place before the poller or the user thread writes anything, or
    // early replacements could go unseen.
    ASSERT_TRUE(waitFor([] { return logged("PolicyBridge watching"); }, 20s));

    auto environment = sandbox.childEnvironment();
    environment.push_back("TERVIX_API_KEY=set");
    const testing::BackgroundProcess daemon({std::string(TERVIX_BIN_DIR) + "/TervixPolicyDaemon"}, "", environment);
    ASSERT_TRUE(daemon.started());
    // Replacements by rename and by rewrite in place, interleaved with the poller's writes.
    std::thread user([&] {
        for (int i = 0; i < 2 * kBurst; ++i) {
            // mv consumes the staged file, so each pass writes it anew; cp leaves it in place for
            // the next pass to overwrite.
            const std::string staged = sandbox.home() + "/staged.json";
            testing::writeFile(staged, policy("u" + std::to_string(i)));
            (void)testing::runChild({i % 2 == 0 ? "mv" : "cp", staged, source});
        }
    });
    user.join();
    // A poll carrying v12's tag shows the poller has stored the last policy, so the burst is over
    // on its side.
    const auto lastHeld = [&] {
        for (const auto& request : plane.requestsTo(kPoll))
            if (request.header("If-None-Match") == "\"v" + std::to_string(kBurst) + "\"") return true;
        return false;
    };
    ASSERT_TRUE(waitFor(lastHeld, 60s));

    const std::string stateMirror = sandbox.hostPath(app::PolicyBridge::kMirrorPath);
    const std::string container =
        sandbox.home() + "/Library/Group Containers/" + std::string(PolicyPaths::kAppGroup) + "/policy.json";
    const auto settled = [&] {
        // The source is re-read on each check, since a late write can still change what the
        // mirrors must match.
        const std::string final = testing::readFile(source);
        return std::filesystem::exists(stateMirror) && std::filesystem::exists(container) &&
               testing::readFile(stateMirror) == final && testing::readFile(container) == final;
    };
    EXPECT_TRUE(waitFor(settled, 20s));
    // cmp confirms byte equality once the mirrors have settled, beyond the string comparison in
    // settled.
    EXPECT_EQ(testing::runChild({"cmp", source, stateMirror}).exitCode, 0);
    EXPECT_EQ(testing::runChild({"cmp", source, container}).exitCode, 0);
}

}  // namespace
}  // namespace tervix
