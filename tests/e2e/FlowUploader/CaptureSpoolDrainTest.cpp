// Captures handed to the real TervixBrowserBridge become spool files that the real
// TervixFlowUploader redacts, posts in one captures batch and removes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/Json/Json.h"
#include "tests/BrowserBridge/BridgeProcess.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace capture_spool_drain_test {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;

// Only this route answers 201; the fixture plane records every request, so the test can count the
// captures POSTs.
constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";

// Counts every entry of any kind; a missing or unreadable folder ends the iteration at once
// through `error`, so it counts 0 instead of throwing.
std::size_t filesIn(const std::string& folder) {
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(CaptureSpoolDrain, BridgeCapturesArriveRedactedInOneBatchAndLeaveTheSpool) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply created;
    created.status = 201;
    plane.route(kCaptures, created);
    const std::vector<std::string> env = {"HOME=" + sandbox.home(), "TERVIX_SANDBOX_ROOT=" + sandbox.root(),
                                          "PATH=/usr/bin:/bin", "TERVIX_FLOW_UPLOADER_TIME_SCALE=20"};
    const std::string spool = sandbox.hostPath("/private/tmp/dev.tervix.setup/capture-spool");

    {
        // The bridge lives only in this scope, so it has exited and written both spool files
        // before the uploader starts.
        testing::BridgeProcess bridge(env);
        ASSERT_TRUE(bridge.started());
        // The bridge speaks first; its hello is read and dropped before any capture is sent.
        ASSERT_TRUE(bridge.readMessage());  // hello
        ASSERT_TRUE(bridge.sendMessage(
            R"({"type":"capture","id":"a","rec":{"host":"chatgpt.com","path":"/backend-api/conversation",)"
            R"("provider":"openai","occurred_at":"2026-12-15T18:00:00Z","user_email":"dev@corp.example",)"
            R"("request_body":"{\"messages\":[{\"content\":\"card 4111 1111 1111 1111, mail ann@corp.io\"}]}",)"
            R"("response_body":{"text":"Bearer abcdefghijklmnopqrst"}}})"));
        ASSERT_TRUE(bridge.sendMessage(
            R"({"type":"capture","id":"b","rec":{"host":"claude.ai","request_body":"hello there"}})"));
        // Acks are expected in send order, one per capture, matched by id.
        for (const char* id : {"a", "b"}) {
            const auto ack = bridge.readMessage();
            ASSERT_TRUE(ack);
            EXPECT_EQ((*ack)["id"], id);
        }
        // Closing the bridge's input is what ends it; exit status 0 means it shut down normally.
        bridge.closeInput();
        EXPECT_EQ(bridge.wait(), 0);
    }
    // One spool file per capture, before any upload has run.
    ASSERT_EQ(filesIn(spool), 2u);

    // The profile appears only now, so the bridge run above had no control plane to reach.
    testing::writeFile(sandbox.home() + "/.tervix/config",
                       "[connect]\napi_url = " + plane.baseUrl() + "\napi_key = k-e2e-spool\n");
    std::string program = tervix::testing::binDir() + "/TervixFlowUploader";
    // posix_spawn takes null-terminated char* arrays; `envCopy` keeps the strings that `envp`
    // points into alive until the spawn.
    std::vector<char*> argv = {program.data(), nullptr};
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (auto& item : envCopy)
        envp.push_back(item.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
    // Both conditions together: a captures POST seen and the spool emptied, so removal after
    // delivery is checked.
    const bool posted =
        testing::waitFor([&] { return !plane.requestsTo(kCaptures).empty() && filesIn(spool) == 0; }, 30s);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Asserted only after the kill and waitpid, so a failure never leaves the uploader running.
    ASSERT_TRUE(posted);

    const auto requests = plane.requestsTo(kCaptures);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Tvx-Key"), "k-e2e-spool");
    const auto batch = json::parse(requests[0].body).value_or(json::Value::object());
    ASSERT_EQ(batch["captures"].size(), 2u);
    EXPECT_EQ(batch["device"]["os"], "macOS");
    json::Value first = batch["captures"][0];
    json::Value second = batch["captures"][1];
    // The batch order is not relied on; the chatgpt.com capture is moved into `first`.
    if (first["host"] != "chatgpt.com") std::swap(first, second);
    EXPECT_EQ(
        first["request_body"],
        json::parse(R"({"messages":[{"content":"card [REDACTED_CREDIT_CARD], mail [REDACTED_EMAIL]"}]})").value());
    EXPECT_EQ(first["response_body"], (json::Value{{"text", "[REDACTED_BEARER]"}}));
    EXPECT_EQ(first["capture_tier"], "redacted");
    EXPECT_EQ(first["user_email"], "dev@corp.example");
    EXPECT_EQ(first["process_name"], "Browser");
    // A request body that is not JSON arrives wrapped as {"raw": text}, and with nothing redacted
    // its tier is "full".
    EXPECT_EQ(second["request_body"], (json::Value{{"raw", "hello there"}}));
    EXPECT_EQ(second["capture_tier"], "full");
    // The bridge's login name stands in for a missing address.
    EXPECT_FALSE(second["user_email"].get<std::string>().empty());
}

}  // namespace
}  // namespace capture_spool_drain_test
}  // namespace tervix
