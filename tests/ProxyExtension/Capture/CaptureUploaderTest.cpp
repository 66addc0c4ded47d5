#include "ProxyExtension/Capture/CaptureUploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Platform/Dispatch/Scheduler.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Log/Log.h"
#include "ProxyExtension/Capture/CaptureUploaderDevice.h"
#include "ProxyExtension/Capture/CaptureUploaderPending.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace capture_uploader_test {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;
using testing::FixtureControlPlane;
using testing::RecordedRequest;

constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";
constexpr const char* kFlows = "/api/tervix/v1/endpoint/flows/";
constexpr const char* kKey = "tvx_live_K3y-never-logged-7781";

json::Value capture(int id) {
    return {{"host", "api.openai.com"}, {"id", id}};
}
json::Value flow(int id) {
    return {{"sni_hostname", "api.anthropic.com"}, {"id", id}};
}

testing::FixtureReply reply(int status) {
    testing::FixtureReply out;
    out.status = status;
    out.body = "{}";
    return out;
}

std::set<std::string> keysOf(const json::Value& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

// The ids of the records in one batch, in order.
std::vector<int> ids(const RecordedRequest& request, const char* list) {
    std::vector<int> out;
    const auto body = json::parseObject(request.body);
    EXPECT_TRUE(body) << request.body;
    if (!body) return out;
    for (const json::Value& record : body->at(list))
        out.push_back(record.at("id").get<int>());
    return out;
}

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i)
        out.push_back(i);
    return out;
}

class CaptureUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::setLogSink(logs);
        fixture.route(kCaptures, reply(200));
        fixture.route(kFlows, reply(200));
    }
    void TearDown() override { platform::setLogSink(nullptr); }

    std::string stateDir() const { return box.hostPath("/private/tmp/dev.tervix.setup"); }
    std::string configPath() const { return stateDir() + "/enroll-config.json"; }

    void writeConfig(const std::string& text) {
        ASSERT_TRUE(platform::fs::makeDirectories(stateDir(), 0755));
        ::chmod(stateDir().c_str(), 0755);
        testing::writeFile(configPath(), text);
        ::chmod(configPath().c_str(), 0600);
    }
    void configure(const std::string& apiURL) {
        writeConfig(json::dumpCompactPlain({{"api_url", apiURL}, {"api_key", kKey}}));
    }

    CaptureUploader::Options options() {
        CaptureUploader::Options o;
        o.scheduler = &scheduler;
        o.http = &http;
        o.hardwareUUID = [] { return std::string("4C4C4544-0000-1111-2222-333344445555"); };
        return o;
    }

    // Lets the uploader act on everything sent so far, then lets every post it started finish.
    void settle(CaptureUploader& uploader) {
        uploader.sync();
        http.waitUntilIdle();
    }

    testing::Sandbox box;
    FixtureControlPlane fixture;
    platform::ManualScheduler scheduler;
    platform::CurlHttpTransport transport;
    platform::AsyncHttpClient http{transport};
    std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(CaptureUploaderTest, ATrickleGoesOutOneDelayAfterTheFirstRecord) {
    configure(fixture.baseUrl());
    CaptureUploader uploader(options());
    for (int i = 1; i <= 19; ++i) {
        uploader.enqueue(capture(i));
        settle(uploader);
        if (i < 19) scheduler.advance(200ms);  // the last one arrives at 3.6 s
    }
    scheduler.advance(1399ms);
    settle(uploader);
    EXPECT_TRUE(fixture.requests().empty());

    scheduler.advance(1ms);  // 5 s after the first record
    settle(uploader);
    const auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kCaptures);
    EXPECT_EQ(ids(requests[0], "captures"), range(1, 19));
    EXPECT_TRUE(logs->contains("uploaded 19 capture(s)"));
}

TEST_F(CaptureUploaderTest, TheTwentiethRecordSendsBothListsAndAnArmedTimerStillFires) {
    configure(fixture.baseUrl());
    CaptureUploader uploader(options());
    for (int i = 1; i <= 10; ++i)
        uploader.enqueue(capture(i));
    for (int i = 11; i <= 19; ++i)
        uploader.enqueueFlow(flow(i));
    settle(uploader);
    EXPECT_TRUE(fixture.requests().empty());

    uploader.enqueueFlow(flow(20));
    settle(uploader);
    ASSERT_EQ(fixture.requestsTo(kCaptures).size(), 1u);
    ASSERT_EQ(fixture.requestsTo(kFlows).size(), 1u);
    EXPECT_EQ(ids(fixture.requestsTo(kCaptures)[0], "captures"), range(1, 10));
    EXPECT_EQ(ids(fixture.requestsTo(kFlows)[0], "events"), range(11, 20));

    // The flush armed by the first record is still due at 5 s and takes what is then pending.
    scheduler.advance(1s);
    uploader.enqueue(capture(21));
    scheduler.advance(4s);
    settle(uploader);
    const auto captures = fixture.requestsTo(kCaptures);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(ids(captures[1], "captures"), std::vector<int>{21});
    EXPECT_EQ(fixture.requests().size(), 3u);
}

TEST_F(CaptureUploaderTest, RequestsCarryThePathsHeadersAndBatchShapes) {
    const std::string base = fixture.baseUrl();
    const std::pair<std::string, std::string> bases[] = {
        {base, ""}, {base + "/", ""}, {base + "/tenant/eu", "/tenant/eu"}, {base + "/tenant/eu/", "/tenant/eu"}};
    CaptureUploader uploader(options());
    for (const auto& [url, prefix] : bases) {
        fixture.clear();
        configure(url);
        uploader.enqueue(capture(1));
        uploader.enqueueFlow(flow(2));
        uploader.flush();
        settle(uploader);
        ASSERT_EQ(fixture.requests().size(), 2u) << url;
        std::set<std::string> paths;
        for (const RecordedRequest& request : fixture.requests()) {
            paths.insert(request.path);
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.header("content-type"), "application/json");
            EXPECT_EQ(request.header("x-tvx-key"), kKey);
            const auto body = json::parseObject(request.body);
            ASSERT_TRUE(body);
            const bool isCapture = request.path.ends_with("/captures/");
            EXPECT_EQ(keysOf(*body), (std::set<std::string>{"device", isCapture ? "captures" : "events"}));
            const json::Value& device = body->at("device");
            EXPECT_EQ(keysOf(device), (std::set<std::string>{"hardware_uuid", "hostname", "os", "os_version"}));
            EXPECT_EQ(device.at("hardware_uuid"), "4C4C4544-0000-1111-2222-333344445555");
            EXPECT_EQ(device.at("os"), "macOS");
            EXPECT_FALSE(device.at("hostname").get<std::string>().empty());
            EXPECT_FALSE(device.at("os_version").get<std::string>().empty());
        }
        EXPECT_EQ(paths, (std::set<std::string>{prefix + kCaptures, prefix + kFlows})) << url;
    }
}

TEST_F(CaptureUploaderTest, FailedPostsAreLoggedWithTheirStatusAndNotResent) {
    fixture.route(kCaptures, reply(201));
    fixture.route(kFlows, reply(500));
    configure(fixture.baseUrl());
    CaptureUploader uploader(options());
    uploader.enqueue(capture(1));
    uploader.enqueueFlow(flow(2));
    uploader.flush();
    settle(uploader);
    EXPECT_TRUE(logs->contains("capture upload failed: HTTP 201"));
    EXPECT_TRUE(logs->contains("flow upload failed: HTTP 500"));

    fixture.route(kCaptures, reply(200));
    uploader.enqueue(capture(3));
    uploader.flush();
    settle(uploader);
    const auto captures = fixture.requestsTo(kCaptures);
    ASSERT_EQ(captures.size(), 2u);
    EXPECT_EQ(ids(captures[1], "captures"), std::vector<int>{3});
    EXPECT_EQ(fixture.requestsTo(kFlows).size(), 1u);

    configure("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
    uploader.enqueue(capture(4));
    uploader.flush();
    settle(uploader);
    EXPECT_TRUE(logs->contains("capture upload failed: HTTP 0"));
}

TEST_F(CaptureUploaderTest, RecordsWaitForTheConfigurationAndThenGoInOneBatch) {
    CaptureUploader uploader(options());
    for (int i = 1; i <= 50; ++i)
        uploader.enqueue(capture(i));
    settle(uploader);
    scheduler.advance(10s);
    uploader.flush();
    settle(uploader);
    EXPECT_EQ(uploader.pendingCount(), 50u);

    configure(fixture.baseUrl());
    scheduler.advance(10s);
    settle(uploader);
    EXPECT_TRUE(fixture.requests().empty());

    uploader.enqueue(capture(51));
    settle(uploader);
    const auto requests = fixture.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(ids(requests[0], "captures"), range(1, 51));
    EXPECT_EQ(uploader.pendingCount(), 0u);
    // No configuration is silent.
    EXPECT_FALSE(logs->contains("upload failed"));
}

TEST_F(CaptureUploaderTest, UnusableConfigurationsCountAsNone) {
    const std::string good = fixture.baseUrl();
    struct Case {
        const char* name;
        std::string config;
        std::function<void(const std::string& dir, const std::string& file)> tamper;
    };
    const auto link = [](const std::string& dir, const std::string& file) {
        testing::writeFile(dir + "/real.json", testing::readFile(file));
        ::chmod((dir + "/real.json").c_str(), 0600);
        std::filesystem::remove(file);
        std::filesystem::create_symlink(dir + "/real.json", file);
    };
    const auto openDir = [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); };
    const auto writableFile = [](const std::string&, const std::string& file) { ::chmod(file.c_str(), 0666); };
    const std::string key = std::string(R"(,"api_key":")") + kKey + R"("})";
    const Case cases[] = {
        {"no scheme", R"({"api_url":"127.0.0.1:1/x")" + key, nullptr},
        {"ftp scheme", R"({"api_url":"ftp://127.0.0.1/")" + key, nullptr},
        {"no host", R"({"api_url":"https://")" + key, nullptr},
        {"url not a string", R"({"api_url":5)" + key, nullptr},
        {"empty key", R"({"api_url":")" + good + R"(","api_key":""})", nullptr},
        {"missing key", R"({"api_url":")" + good + R"("})", nullptr},
        {"not an object", R"(["x"])", nullptr},
        {"malformed", R"({"api_url":)", nullptr},
        {"symlinked file", R"({"api_url":")" + good + R"(")" + key, link},
        {"folder writable by others", R"({"api_url":")" + good + R"(")" + key, openDir},
        {"file writable by others", R"({"api_url":")" + good + R"(")" + key, writableFile},
    };
    CaptureUploader uploader(options());
    size_t pending = 0;
    for (const Case& c : cases) {
        std::filesystem::remove_all(stateDir());
        writeConfig(c.config);
        if (c.tamper) c.tamper(stateDir(), configPath());
        uploader.enqueue(capture(static_cast<int>(++pending)));
        uploader.flush();
        settle(uploader);
        EXPECT_EQ(uploader.pendingCount(), pending) << c.name;
        EXPECT_TRUE(fixture.requests().empty()) << c.name;
    }
}

TEST_F(CaptureUploaderTest, ThePendingBoundDropsTheOldestAndSaysHowMany) {
    auto o = options();
    o.maxPendingRecords = 5;
    CaptureUploader uploader(o);
    for (int i = 1; i <= 8; ++i)
        uploader.enqueue(capture(i));
    EXPECT_EQ(uploader.pendingCount(), 5u);
    EXPECT_EQ(logs->count("dropped 1 pending record(s): pending limit reached"), 3u);

    configure(fixture.baseUrl());
    uploader.flush();
    settle(uploader);
    ASSERT_EQ(fixture.requests().size(), 1u);
    EXPECT_EQ(ids(fixture.requests()[0], "captures"), range(4, 8));
}

TEST_F(CaptureUploaderTest, APostEndsAfterTwentySecondsInAll) {
    configure(fixture.baseUrl());
    platform::ManualClock wire;
    platform::FakeHttpTransport fake(&wire);
    platform::FakeHttpAnswer slow;
    slow.delay = 25s;
    slow.trickles = true;  // keeps the transfer alive past the limit
    fake.push(slow);
    platform::AsyncHttpClient slowHttp(fake);
    auto o = options();
    o.http = &slowHttp;
    CaptureUploader uploader(o);
    uploader.enqueue(capture(1));
    uploader.flush();
    uploader.sync();
    slowHttp.waitUntilIdle();
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].deadline, std::optional(20000ms));
    EXPECT_EQ(wire.now() - platform::TimePoint{}, 20s);
    EXPECT_TRUE(logs->contains("capture upload failed: HTTP 0"));
}

TEST(CaptureUploaderDevice, AComputerWithoutANameIsCalledMac) {
    const json::Value device = CaptureUploaderDevice::make("unknown", "", "Version 12 (Build 6.1.0)");
    EXPECT_EQ(device, (json::Value{{"hardware_uuid", "unknown"},
                                   {"hostname", "Mac"},
                                   {"os", "macOS"},
                                   {"os_version", "Version 12 (Build 6.1.0)"}}));
    EXPECT_EQ(CaptureUploaderDevice::make("u", "Ada's laptop", "v").at("hostname"), "Ada's laptop");
}

TEST(CaptureUploaderPending, OldestRecordsOfEitherKindGiveWayToTheBounds) {
    using Kind = CaptureUploaderPending::Kind;
    CaptureUploaderPending byBytes(100, 25);
    EXPECT_EQ(byBytes.add(Kind::Capture, "aaaaaaaaaa"), 0u);
    EXPECT_EQ(byBytes.add(Kind::Flow, "bbbbbbbbbb"), 0u);
    EXPECT_EQ(byBytes.add(Kind::Capture, "cccccccccc"), 1u);
    EXPECT_EQ(byBytes.take(Kind::Capture), std::vector<std::string>{"cccccccccc"});
    EXPECT_EQ(byBytes.take(Kind::Flow), std::vector<std::string>{"bbbbbbbbbb"});
    EXPECT_EQ(byBytes.bytes(), 0u);

    CaptureUploaderPending byCount(2, 1000);
    byCount.add(Kind::Flow, "f1");
    byCount.add(Kind::Capture, "c1");
    EXPECT_EQ(byCount.add(Kind::Flow, "f2"), 1u);
    EXPECT_EQ(byCount.take(Kind::Flow), std::vector<std::string>{"f2"});
    EXPECT_EQ(byCount.count(), 1u);

    // A record larger than the byte bound alone still stays: the newest record is never dropped.
    CaptureUploaderPending tiny(10, 4);
    tiny.add(Kind::Capture, "x");
    EXPECT_EQ(tiny.add(Kind::Capture, "longer than four"), 1u);
    EXPECT_EQ(tiny.count(), 1u);
}

TEST_F(CaptureUploaderTest, TheKeyNeverReachesTheLogStore) {
    platform::setLogSink(nullptr);  // the real store, inside the sandbox
    fixture.route(kFlows, reply(500));
    configure(fixture.baseUrl());
    {
        CaptureUploader uploader(options());
        for (int i = 1; i <= 20; ++i)
            uploader.enqueue(capture(i));
        uploader.enqueueFlow(flow(21));
        uploader.flush();
        settle(uploader);
    }
    const auto entries = platform::readLogStore();
    ASSERT_FALSE(entries.empty());
    bool uploaded = false;
    for (const platform::LogEntry& entry : entries) {
        EXPECT_EQ(entry.message.find(kKey), std::string::npos) << entry.message;
        uploaded = uploaded || entry.message == "uploaded 20 capture(s)";
    }
    EXPECT_TRUE(uploaded);
    const std::string store = testing::readFile(platform::logStoreFile(::geteuid()));
    EXPECT_EQ(store.find(kKey), std::string::npos);
    EXPECT_NE(store.find("flow upload failed: HTTP 500"), std::string::npos);
}

}  // namespace
}  // namespace capture_uploader_test
}  // namespace tervix
