// The capture spool drain against the fixture control plane, with spool files written by hand
// in the bridge's format.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/FlowUploader/RunnerFixture.h"
#include "tests/support/ActivityEntries.h"

namespace tervix::flowuploader::test {
namespace {

constexpr const char* kCaptures = "/api/tervix/v1/endpoint/captures/";

class CaptureSpoolTest : public RunnerTest {
protected:
    CaptureSpoolTest() {
        plane_.route(kCaptures, [this](const testing::RecordedRequest&) { return reply(capturesStatus_); });
        std::filesystem::create_directories(spoolDir());
        ::chmod(spoolDir().c_str(), 0755);
    }
    [[nodiscard]] std::string spoolDir() const { return stateFile("capture-spool"); }
    std::string spool(const std::string& name, const std::string& content) {
        const std::string path = spoolDir() + "/" + name;
        testing::writeFile(path, content);
        ::chmod(path.c_str(), 0644);
        return path;
    }
    std::string spoolCapture(const std::string& name, const json::Value& capture) {
        const json::Value file = {
            {"v", 1}, {"spooled_at", "2026-12-15T18:59:00Z"}, {"user", "alice"}, {"capture", capture}};
        return spool(name, file.dump());
    }
    [[nodiscard]] std::vector<std::string> spooled() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(spoolDir()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    [[nodiscard]] std::vector<json::Value> batches() const { return bodiesTo(kCaptures); }
    [[nodiscard]] std::vector<std::string> drainedLines() const {
        std::vector<std::string> out;
        for (const auto& message : sink_->messages()) {
            if (message.find("browser captures") != std::string::npos) out.push_back(message);
        }
        return out;
    }

    int capturesStatus_ = 201;
};

std::string numbered(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X-CAPTURE.json", i);
    return name;
}

TEST_F(CaptureSpoolTest, Drain_TakesFiftyFilesPerPassInNameOrder) {
    for (int i = 119; i >= 0; --i)
        spoolCapture(numbered(i), {{"host", "chatgpt.com"}, {"path", "/" + std::to_string(i)}});
    spool("tmp-ABC.json.partial", "{");  // the bridge's temporary name: never picked up

    for (int pass = 0; pass < 3; ++pass)
        runner().drainCaptureSpool(profile());
    runner().drainCaptureSpool(profile());  // nothing left: no request

    const auto sent = batches();
    ASSERT_EQ(sent.size(), 3u);
    int next = 0;
    for (std::size_t pass = 0; pass < sent.size(); ++pass) {
        EXPECT_EQ(sent[pass]["device"], DeviceInfo::current().json());
        for (const auto& record : sent[pass]["captures"])
            EXPECT_EQ(record["path"], "/" + std::to_string(next++));
    }
    EXPECT_EQ(next, 120);
    EXPECT_EQ(drainedLines(), (std::vector<std::string>{"drained 50 browser captures", "drained 50 browser captures",
                                                        "drained 20 browser captures"}));
    EXPECT_EQ(spooled(), std::vector<std::string>{"tmp-ABC.json.partial"});
}

TEST_F(CaptureSpoolTest, Drain_APassIsBoundedByBytesAndALargerFileGoesAlone) {
    runner().captureBytesPerPass = 3000;
    for (const auto& [i, length] : {std::pair{0, 1000}, {1, 1000}, {2, 5000}, {3, 100}})
        spoolCapture(numbered(i), {{"path", "/" + std::to_string(i)}, {"request_body", std::string(length, 'a')}});
    for (int pass = 0; pass < 3; ++pass)
        runner().drainCaptureSpool(profile());
    std::vector<std::vector<std::string>> paths;
    for (const auto& batch : batches()) {
        paths.emplace_back();
        for (const auto& record : batch["captures"])
            paths.back().push_back(record["path"]);
    }
    EXPECT_EQ(paths, (std::vector<std::vector<std::string>>{{"/0", "/1"}, {"/2"}, {"/3"}}));
    EXPECT_TRUE(spooled().empty());
}

TEST_F(CaptureSpoolTest, Drain_UnusableFilesGoWithoutARequest) {
    const std::string contents[] = {"not json", "[1,2]", R"({"v":1,"user":"alice"})", R"({"v":1,"capture":"text"})",
                                    R"({"capture":[]})"};
    for (std::size_t i = 0; i < std::size(contents); ++i)
        spool(numbered(static_cast<int>(i)), contents[i]);
    runner().drainCaptureSpool(profile());
    EXPECT_TRUE(plane_.requests().empty());
    EXPECT_TRUE(spooled().empty());
    EXPECT_TRUE(drainedLines().empty());

    // Beside a good one: removed even when the POST then fails, and not counted.
    spool(numbered(0), "not json");
    spoolCapture(numbered(1), json::Value::object());
    capturesStatus_ = 503;
    runner().drainCaptureSpool(profile());
    EXPECT_EQ(spooled(), std::vector<std::string>{numbered(1)});
    capturesStatus_ = 200;
    runner().drainCaptureSpool(profile());
    EXPECT_EQ(batches().back()["captures"].size(), 1u);
    EXPECT_EQ(drainedLines(), std::vector<std::string>{"drained 1 browser captures"});
}

TEST_F(CaptureSpoolTest, Drain_PlantedEntriesAreNeverRead) {
    const std::string capture = R"({"capture":{"request_body":"the user's own file"}})";
    const std::string secret = sandbox_.home() + "/private.json";
    testing::writeFile(secret, capture);
    ::chmod(secret.c_str(), 0644);
    ASSERT_EQ(::symlink(secret.c_str(), (spoolDir() + "/" + numbered(0)).c_str()), 0);
    // A FIFO must not block the open.
    ASSERT_EQ(::mkfifo((spoolDir() + "/" + numbered(1)).c_str(), 0644), 0);
    if (::geteuid() == 0) {
        // A third user's file, which root could read.
        const std::string foreign = spool(numbered(2), capture);
        ASSERT_EQ(::chown(foreign.c_str(), 47150, 47150), 0);
    }
    runner().drainCaptureSpool(profile());
    EXPECT_TRUE(plane_.requests().empty());
    EXPECT_TRUE(spooled().empty());
    EXPECT_TRUE(std::filesystem::exists(secret));
}

TEST_F(CaptureSpoolTest, Drain_RefusedBatchesStayAndOnlyAuthAnswersRaiseTheStreak) {
    spoolCapture(numbered(0), {{"request_body", "hello"}});
    spoolCapture(numbered(1), {{"request_body", "again"}});
    const auto activityBefore = testing::activityEntries(ActivityLog::Component::FlowUploader).size();
    for (const int status : {500, 401, 403}) {
        capturesStatus_ = status;
        runner().drainCaptureSpool(profile());
        EXPECT_EQ(spooled().size(), 2u) << status;
    }
    EXPECT_EQ(runner().authStreak(), 2);
    EXPECT_TRUE(drainedLines().empty());
    EXPECT_EQ(testing::activityEntries(ActivityLog::Component::FlowUploader).size(), activityBefore);
    EXPECT_EQ(runner().lastUploadStatus(), 0);

    // Without an answer at all the files stay too; an accepted batch ends the streak.
    EXPECT_FALSE(runner().postCaptures(profile("http://127.0.0.1:1"), DeviceInfo::current(), {json::Value::object()}));
    EXPECT_FALSE(runner().postCaptures(profile("ftp://example.com"), DeviceInfo::current(), {json::Value::object()}));
    capturesStatus_ = 202;
    runner().drainCaptureSpool(profile());
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(runner().authStreak(), 0);
    EXPECT_EQ(runner().lastUploadStatus(), 0);
    EXPECT_EQ(batches().size(), 4u);
    EXPECT_EQ(batches().back(), batches().front());
}

TEST_F(CaptureSpoolTest, Record_HasTheTwelveKeysAndItsFallbacks) {
    spoolCapture(numbered(0), {{"occurred_at", "2026-12-15T18:58:01Z"},
                               {"user_email", "jane@corp.io"},
                               {"provider", "openai"},
                               {"host", "chatgpt.com"},
                               {"path", "/backend-api/conversation"},
                               {"method", "PUT"},
                               {"model", "gpt-4o"},
                               {"request_body", "Mail me at jane@corp.io"},
                               {"response_body", R"({"text":"ok bob@x.io, carol@y.org"})"},
                               {"prompt_tokens", 12}});
    spoolCapture(numbered(1), {{"occurred_at", 5},
                               {"user_email", nullptr},
                               {"provider", ""},
                               {"method", false},
                               {"request_body", 42},
                               {"response_body", "all fine"}});
    spool(numbered(2), R"({"user":7,"capture":{}})");
    runner().drainCaptureSpool(profile());

    const auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    const json::Value& records = sent[0]["captures"];
    ASSERT_EQ(records.size(), 3u);
    const json::Value full = json::parse(R"({
        "occurred_at":"2026-12-15T18:58:01Z","user_email":"jane@corp.io","process_name":"Browser",
        "provider":"openai","host":"chatgpt.com","path":"/backend-api/conversation","method":"PUT",
        "model":"gpt-4o","capture_tier":"redacted","request_body":{"raw":"Mail me at [REDACTED_EMAIL]"},
        "response_body":{"text":"ok [REDACTED_EMAIL], [REDACTED_EMAIL]"},
        "dlp_findings":[{"type":"email","count":3}]})")
                                 .value();
    EXPECT_EQ(records[0], full);
    const json::Value fallbacks = json::parse(R"({
        "occurred_at":"2026-12-15T19:00:10Z","user_email":"alice","process_name":"Browser",
        "provider":"","host":"","path":"","method":"POST","model":"","capture_tier":"full",
        "request_body":{"raw":"42"},"response_body":{"raw":"all fine"},"dlp_findings":[]})")
                                      .value();
    EXPECT_EQ(records[1], fallbacks);
    EXPECT_EQ(records[2]["user_email"], "");
    EXPECT_EQ(records[2]["request_body"], json::Value::object());
    EXPECT_EQ(records[2]["response_body"], json::Value::object());
}

}  // namespace
}  // namespace tervix::flowuploader::test
