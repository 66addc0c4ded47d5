// TervixFlowUploader's capture spool as a whole program: a large capture on a slow link is
// delivered once and removed, the program's watchdog does not end it meanwhile, and a spool
// folder that is a link to another folder is left alone.
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/ProgramRun.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace capture_spool_bounds_test {
namespace {
using namespace std::chrono_literals;
namespace json = platform::json;
using testing::waitFor;

constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";
constexpr const char* kSpool = "/private/tmp/dev.tervix.setup/capture-spool";

std::string logText() {
    std::string text;
    for (const auto& entry : platform::readLogStore())
        text += entry.category + ": " + entry.message + "\n";
    return text;
}

std::string spoolFile(const std::string& requestBody) {
    const json::Value file = {{"v", 1},
                              {"spooled_at", "2026-12-15T18:59:00Z"},
                              {"user", "alice"},
                              {"capture", {{"host", "chatgpt.com"}, {"request_body", requestBody}}}};
    return file.dump();
}

// A control plane on a slow link: it takes in captures bodies at `kBytesPerSecond` and answers
// 201 once it has the whole body; everything else is answered 200 at once.
class SlowLinkPlane {
public:
    static constexpr size_t kBytesPerSecond = 48 * 1024;

    SlowLinkPlane() {
        server_.Post(kCaptures, [this](const httplib::Request&, httplib::Response& response,
                                       const httplib::ContentReader& reader) {
            ++started_;
            std::string body;
            reader([&](const char* data, size_t length) {
                body.append(data, length);
                std::this_thread::sleep_for(std::chrono::microseconds(length * 1000000 / kBytesPerSecond));
                return true;
            });
            {
                std::lock_guard lock(mutex_);
                bodies_.push_back(std::move(body));
            }
            response.status = 201;
        });
        server_.Post(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        (void)waitFor([this] { return server_.is_running(); }, 5s);
    }
    ~SlowLinkPlane() {
        server_.stop();
        thread_.join();
    }
    [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int started() const { return started_; }
    [[nodiscard]] std::vector<std::string> bodies() const {
        std::lock_guard lock(mutex_);
        return bodies_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> started_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> bodies_;
};

std::vector<std::string> environment(const testing::Sandbox& sandbox, int timeScale) {
    return {"HOME=" + sandbox.home(), "TERVIX_SANDBOX_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin",
            "TERVIX_FLOW_UPLOADER_TIME_SCALE=" + std::to_string(timeScale)};
}

void writeProfile(const testing::Sandbox& sandbox, const std::string& url) {
    testing::writeFile(sandbox.home() + "/.tervix/config", "[connect]\napi_url = " + url + "\napi_key = k-spool\n");
}

// About ten seconds of upload at the plane's rate, against a program whose waits run 40 times
// faster: its loop-stall limit is 7.5 s and its captures POST deadline starts at 0.8 s. The
// deadline grows with the body and the loop's heartbeat goes on during the POST, so the one
// capture arrives whole, once, and leaves the spool.
TEST(CaptureSpoolBounds, ALargeCaptureOnASlowLinkIsDeliveredOnceWithoutAStall) {
    testing::Sandbox sandbox;
    SlowLinkPlane plane;
    writeProfile(sandbox, plane.baseUrl());
    const std::string spool = sandbox.hostPath(kSpool);
    std::filesystem::create_directories(spool);
    ::chmod(spool.c_str(), 0700);
    std::string text;
    while (text.size() < 10 * SlowLinkPlane::kBytesPerSecond)
        text += "lorem ipsum dolor sit amet ";
    testing::writeFile(spool + "/00000001-LARGE.json", spoolFile(text));

    testing::ProgramRun run({tervix::testing::binDir() + "/TervixFlowUploader"}, environment(sandbox, 40));
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(spool + "/00000001-LARGE.json"); }, 60s))
        << plane.started() << " captures POSTs started, " << plane.bodies().size() << " answered\n"
        << logText();
    EXPECT_FALSE(run.exitStatus(0ms)) << logText();
    run.kill9();

    const auto bodies = plane.bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(plane.started(), 1);
    const auto batch = json::parse(bodies[0]).value_or(json::Value::object());
    ASSERT_EQ(batch["captures"].size(), 1u);
    EXPECT_EQ(batch["captures"][0]["request_body"]["raw"], text);
    EXPECT_EQ(logText().find("main loop stalled"), std::string::npos);
}

// The spool folder replaced by a link to another folder: the drain refuses the link and removes
// nothing there, not even files that read as captures.
TEST(CaptureSpoolBounds, ASpoolThatIsALinkLeavesTheLinkedFolderAlone) {
    testing::Sandbox sandbox;
    testing::FixtureControlPlane plane;
    testing::FixtureReply created;
    created.status = 201;
    plane.route(kCaptures, created);
    writeProfile(sandbox, plane.baseUrl());
    const std::string other = sandbox.home() + "/settings";
    std::filesystem::create_directories(other);
    ::chmod(other.c_str(), 0700);
    testing::writeFile(other + "/editor.json", R"({"theme":"dark"})");
    testing::writeFile(other + "/capture-like.json", spoolFile("kept"));
    const std::string spool = sandbox.hostPath(kSpool);
    std::filesystem::create_directories(std::filesystem::path(spool).parent_path());
    std::filesystem::create_directory_symlink(other, spool);

    testing::ProgramRun run({tervix::testing::binDir() + "/TervixFlowUploader"}, environment(sandbox, 20));
    ASSERT_TRUE(run.started());
    // Seen and refused, or (wrongly) emptied.
    const std::string refused = "ignored " + spool + ": a symbolic link";
    EXPECT_TRUE(waitFor(
        [&] {
            return logText().find(refused) != std::string::npos || !std::filesystem::exists(other + "/editor.json");
        },
        30s));
    // A few more passes with the link in place.
    const size_t beacons = plane.requestsTo("/api/tervix/v1/endpoint/health/").size();
    EXPECT_TRUE(waitFor([&] { return plane.requestsTo("/api/tervix/v1/endpoint/health/").size() > beacons; }, 30s));
    run.kill9();

    EXPECT_TRUE(std::filesystem::exists(other + "/editor.json"));
    EXPECT_TRUE(std::filesystem::exists(other + "/capture-like.json"));
    EXPECT_TRUE(plane.requestsTo(kCaptures).empty());
    EXPECT_NE(logText().find(refused), std::string::npos);
}

}  // namespace
}  // namespace capture_spool_bounds_test
}  // namespace tervix
