// Delivery against the fixture control plane: the flows POST and its bookkeeping, the beacon's
// keys, the state files and the watchdog's decisions on a manual clock.
#include "Platform/Bundle/Bundle.h"
#include "Platform/Keychain/Keychain.h"
#include "tests/FlowUploader/RunnerFixture.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/StallingServer.h"

namespace tervix::flowuploader::test {
namespace {

std::vector<json::Value> events(int count) {
    std::vector<json::Value> out;
    for (int i = 0; i < count; ++i) {
        LogParser::FlowEvent flow{"curl", "api.openai.com", 443, "tcp", "OpenAI"};
        out.push_back(FlowUploaderRunner::encodeEvent(flow, "2026-12-15 12:00:07.50000" + std::to_string(i) + "-0700"));
    }
    return out;
}

std::vector<json::Value> activity() {
    return testing::activityEntries(ActivityLog::Component::FlowUploader);
}

TEST_F(RunnerTest, Delivery_AnAcceptedBatchIsLoggedAndReportedInTheNextBeacon) {
    for (const int count : {1, 37}) {
        EXPECT_TRUE(runner().postBatch(profile(), events(count)));
        const auto line = activity().back();
        EXPECT_EQ(line["method"], "POST");
        EXPECT_EQ(line["url"], plane_.baseUrl() + "/api/tervix/v1/endpoint/flows/");
        EXPECT_EQ(line["status"], 201);
        EXPECT_EQ(line["summary"], count == 1 ? "1 flow" : "37 flows");
        EXPECT_FALSE(line.contains("error"));
    }
    clock_.advance(7s);
    runner().postHealthBeacon(profile());
    const auto health = beacons().back()["health"];
    EXPECT_EQ(health["last_upload_status"], 201);
    EXPECT_EQ(health["last_upload_at"], "2026-12-15T19:00:10Z");
    EXPECT_EQ(health["last_delivery_age_s"], 7);
    EXPECT_EQ(health["consecutive_auth_failures"], 0);
    EXPECT_FALSE(health.contains("delivery_degraded"));
    EXPECT_EQ(activity().back()["summary"], "health beacon");
    EXPECT_EQ(activity().back()["bytes"], 0);
}

TEST_F(RunnerTest, Delivery_WithoutNetworkTheBeaconLeavesOutTheDeliveryKeys) {
    const auto offline = profile("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    EXPECT_FALSE(runner().postBatch(offline, events(2)));
    const auto line = activity().back();
    EXPECT_EQ(line["status"], 0);
    ASSERT_TRUE(line.contains("error"));
    EXPECT_FALSE(line["error"].get<std::string>().empty());
    EXPECT_TRUE(sink_->contains("ingest network error: "));
    testing::writeFile(stateFile("uploader-degraded.json"), "{}");
    runner().postHealthBeacon(profile());
    const auto health = beacons().back()["health"];
    for (const char* key : {"last_upload_status", "last_delivery_age_s", "consecutive_auth_failures",
                            "delivery_degraded", "last_upload_at"})
        EXPECT_FALSE(health.contains(key)) << key;
}

// Answers are never read past their status, so each POST takes only a small answer: an endless
// one ends the flows, captures and beacon POSTs at that cap, each counting as undelivered.
TEST_F(RunnerTest, Delivery_AnEndlessAnswerEndsEachPostAtASmallCap) {
    testing::StallingServer endless(testing::StallingServer::Mode::Endless);
    const auto pouring = profile(endless.baseUrl());
    EXPECT_FALSE(runner().postBatch(pouring, events(1)));
    EXPECT_TRUE(sink_->contains("ingest network error: response body larger than 65536 bytes; the transfer was ended"));
    EXPECT_EQ(activity().back()["status"], 0);
    EXPECT_FALSE(runner().postCaptures(pouring, DeviceInfo::current(), {json::Value::object()}));
    runner().postHealthBeacon(pouring);
    EXPECT_EQ(activity().back()["summary"], "health beacon");
    EXPECT_EQ(activity().back()["status"], 0);
    EXPECT_EQ(endless.connections(), 3);
    EXPECT_LT(endless.bodyBytesSent(), size_t{48} << 20);
}

TEST_F(RunnerTest, Delivery_TheBaseUrlIsJoinedWithOneSlashOrRefused) {
    EXPECT_TRUE(runner().postBatch(profile(plane_.baseUrl() + "/"), events(1)));
    EXPECT_TRUE(runner().postBatch(profile(plane_.baseUrl()), events(1)));
    const auto requests = plane_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/tervix/v1/endpoint/flows/");
    EXPECT_EQ(requests[1].target, "/api/tervix/v1/endpoint/flows/");

    const auto lines = activity().size();
    EXPECT_FALSE(runner().postBatch(profile("not a url"), events(1)));
    EXPECT_TRUE(sink_->contains("Bad apiUrl in config: not a url"));
    EXPECT_EQ(activity().size(), lines);
    runner().postHealthBeacon(profile("not a url"));
    EXPECT_EQ(plane_.requests().size(), 2u);
}

TEST_F(RunnerTest, Beacon_ReportsCaptureServicesEnrolmentAndTheCertificate) {
    const auto health = [&] {
        runner().postHealthBeacon(profile());
        return beacons().back()["health"];
    };
    auto first = health();
    EXPECT_EQ(first["capture_active"], false);
    EXPECT_EQ(first["enrolled"], false);
    EXPECT_EQ(first["creds_present"], true);
    EXPECT_EQ(first["services"],
              json::parse(R"({"network_monitor":true,"policy_daemon":false,"cowork_watcher":false})"));
    EXPECT_FALSE(first.contains("ca_bundle_ok"));
    EXPECT_FALSE(first.contains("uploader_restarts"));
    EXPECT_EQ(first["agent_version"], "");

    struct Case {
        std::string policy;
        bool active;
    };
    const Case cases[] = {
        {R"({"enabled":true,"intercept_hosts":[]})", false},
        {R"({"enabled":"yes","intercept_hosts":["a.test"]})", false},
        {R"({"enabled":true,"intercept_hosts":"a.test"})", false},
        {R"({"enabled":true,"intercept_hosts":["a.test"]})", true},
    };
    for (const auto& c : cases) {
        testing::writeFile(stateFile("capture-policy.json"), c.policy);
        ::chmod(stateFile("capture-policy.json").c_str(), 0644);
        EXPECT_EQ(runner().captureActive(), c.active) << c.policy;
    }

    testing::writeFile(sandbox_.home() + "/Library/LaunchAgents/dev.tervix.cowork-watcher.plist", "<plist/>");
    testing::writeFile(stateFile("device-identity.json"), "{}");
    // A certificate whose label does not match, then the device CA's.
    const auto system = platform::keychain::SecKeychainOpen(platform::keychain::kSystemKeychainPath);
    ASSERT_TRUE(system.keychain);
    ASSERT_EQ(
        platform::keychain::SecCertificateItemAdd({"Other CA", "-----BEGIN CERTIFICATE-----\nA\n", system.keychain}),
        platform::keychain::errSecSuccess);
    EXPECT_FALSE(health().contains("ca_bundle_ok"));
    ASSERT_EQ(platform::keychain::SecCertificateItemAdd(
                  {"Tervix Device CA", "-----BEGIN CERTIFICATE-----\nB\n", system.keychain}),
              platform::keychain::errSecSuccess);
    // The version comes from the application's property list.
    const testing::TempDir app;
    testing::writeFile(app / "Contents/Info.plist",
                       R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                       R"(<key>CFBundleShortVersionString</key><string>1.4.2</string></dict></plist>)");
    const platform::bundle::ScopedBundleRoot bundle(app.path());
    const auto later = health();
    EXPECT_EQ(later["agent_version"], "1.4.2");
    EXPECT_EQ(later["ca_bundle_ok"], true);
    EXPECT_EQ(later["capture_active"], true);
    EXPECT_EQ(later["enrolled"], true);
    EXPECT_EQ(later["services"]["cowork_watcher"], true);
    EXPECT_EQ(later["services"]["policy_daemon"], false);
}

// Outside a bundle, the version is read from the property list two folders above the program,
// where the application keeps it for its helpers.
TEST_F(RunnerTest, Beacon_VersionFallsBackToThePropertyListAboveTheProgram) {
    const testing::TempDir app;
    testing::writeFile(app / "Contents/Info.plist",
                       R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                       R"(<key>CFBundleShortVersionString</key><string>2.0.1</string></dict></plist>)");
    FlowUploaderRunner::Environment environment;
    environment.clock = &clock_;
    environment.executablePath = app / "Contents/Helpers/TervixFlowUploader";
    EXPECT_EQ(FlowUploaderRunner(std::move(environment)).agentVersion(), "2.0.1");
}

TEST_F(RunnerTest, Watchdog_AnAuthStreakOfFiveWritesTheSentinelTheCounterAndExits) {
    answerFlows({401, 500, 401, 401, 401, 401});
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(runner().postBatch(profile(), events(1)));
    EXPECT_EQ(runner().authStreak(), 5);
    // Everything is in place by the time the process ends.
    onExit_ = [this] {
        EXPECT_TRUE(sink_->contains(
            "delivery watchdog: auth_failure (no success for 0s, auth-streak 5) — flagging keeper + self-restarting"));
        EXPECT_TRUE(std::filesystem::exists(stateFile("uploader-degraded.json")));
        EXPECT_TRUE(std::filesystem::exists(stateFile("uploader-restarts.json")));
    };
    runner().stampProgress();
    EXPECT_TRUE(runner().watchdogCheck());
    EXPECT_EQ(exits_, std::vector<int>{1});
    const auto sentinel = json::parse(testing::readFile(stateFile("uploader-degraded.json")));
    ASSERT_TRUE(sentinel);
    EXPECT_EQ((*sentinel)["reason"], "auth_failure");
    EXPECT_EQ((*sentinel)["consecutive_auth_failures"], 5);
    EXPECT_EQ((*sentinel)["last_upload_status"], 401);
    EXPECT_EQ((*sentinel)["since"], "2026-12-15T19:00:10Z");
    EXPECT_TRUE((*sentinel)["hardware_uuid"].is_string());
    EXPECT_EQ(testing::readFile(stateFile("uploader-restarts.json")),
              R"({"count":1,"last_restart_at":"2026-12-15T19:00:10Z"})");
    struct stat st {};
    ASSERT_EQ(::stat(stateFile("uploader-restarts.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The next run reports the restart.
    runner_.reset();
    runner().postHealthBeacon(profile());
    EXPECT_EQ(beacons().back()["health"]["uploader_restarts"], 1);
    EXPECT_EQ(beacons().back()["health"]["last_restart_at"], "2026-12-15T19:00:10Z");
}

TEST_F(RunnerTest, Watchdog_OnlyASuccessThatEndsAStreakRemovesTheSentinel) {
    struct Case {
        std::vector<int> answers;
        bool remains;
    };
    const Case cases[] = {{{401, 201}, false}, {{403, 500, 200}, false}, {{201}, true}, {{401, 500}, true}};
    for (const auto& c : cases) {
        runner_.reset();
        testing::writeFile(stateFile("uploader-degraded.json"), R"({"reason":"auth_failure"})");
        answerFlows(c.answers);
        for (size_t i = 0; i < c.answers.size(); ++i)
            (void)runner().postBatch(profile(), events(1));
        EXPECT_EQ(std::filesystem::exists(stateFile("uploader-degraded.json")), c.remains);
    }
}

TEST_F(RunnerTest, Watchdog_DeliveryStallNeedsAFlowsAnswerAndNoSuccessForFifteenMinutes) {
    struct Case {
        std::vector<int> flows;  // empty: no flows POST at all
        int beacon;
        bool stall;
    };
    const Case cases[] = {
        {{500}, 500, true},
        {{500}, 200, false},
        {{}, 500, false},
    };
    for (const auto& c : cases) {
        runner_.reset();
        exits_.clear();
        sink_->clear();
        beaconStatus_ = c.beacon;
        answerFlows(c.flows);
        for (int minute = 0; minute <= 15; ++minute) {
            if (!c.flows.empty()) (void)runner().postBatch(profile(), events(1));
            runner().postHealthBeacon(profile());
            clock_.advance(60s);
            runner().stampProgress();
            if (minute < 15) {
                EXPECT_FALSE(runner().watchdogCheck());
            }
        }
        clock_.advance(1s);
        runner().stampProgress();
        EXPECT_EQ(runner().watchdogCheck(), c.stall);
        EXPECT_EQ(sink_->contains("delivery watchdog: delivery_stall"), c.stall);
    }

    // A flows POST that got no answer keeps the stall from being declared.
    runner_.reset();
    (void)runner().postBatch(profile(), events(1));
    (void)runner().postBatch(profile("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort())), events(1));
    clock_.advance(1000s);
    runner().stampProgress();
    EXPECT_FALSE(runner().watchdogCheck());
}

TEST_F(RunnerTest, Watchdog_ALoopStalledPastFiveMinutesRestarts) {
    answerFlows({401});
    (void)runner().postBatch(profile(), events(1));
    clock_.advance(299s);
    EXPECT_FALSE(runner().watchdogCheck());
    EXPECT_TRUE(exits_.empty());
    clock_.advance(2s);
    EXPECT_TRUE(runner().watchdogCheck());
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_TRUE(sink_->contains("main loop stalled 301s — self-restarting for launchd respawn"));
    const auto sentinel = json::parse(testing::readFile(stateFile("uploader-degraded.json")));
    ASSERT_TRUE(sentinel);
    EXPECT_EQ((*sentinel)["reason"], "loop_stall");
    EXPECT_EQ((*sentinel)["consecutive_auth_failures"], 0);
}

TEST_F(RunnerTest, Watchdog_AMalformedCounterCountsAsZero) {
    for (const char* counter : {R"({"count":"3"})", "[3]", "not json"}) {
        testing::writeFile(stateFile("uploader-restarts.json"), counter);
        ::chmod(stateFile("uploader-restarts.json").c_str(), 0644);
        EXPECT_EQ(runner().restartCount(), 0) << counter;
        runner().bumpRestartCount();
        EXPECT_EQ(runner().restartCount(), 1) << counter;
    }
    // A planted link does not redirect the write.
    std::filesystem::remove(stateFile("uploader-degraded.json"));
    const std::string elsewhere = tools_ / "elsewhere";
    testing::writeFile(elsewhere, "untouched");
    std::filesystem::create_symlink(elsewhere, stateFile("uploader-degraded.json"));
    runner().writeDegradedSentinel("loop_stall", 0);
    EXPECT_EQ(testing::readFile(elsewhere), "untouched");
    EXPECT_FALSE(std::filesystem::is_symlink(stateFile("uploader-degraded.json")));
}

}  // namespace
}  // namespace tervix::flowuploader::test
