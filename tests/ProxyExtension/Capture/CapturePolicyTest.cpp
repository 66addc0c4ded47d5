#include "ProxyExtension/Capture/CapturePolicy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "tests/support/TempDir.h"

namespace tervix {
namespace {

class CapturePolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        platform::setLogSink(sink);
    }
    void TearDown() override { platform::setLogSink(nullptr); }
    // Atomic replace, as the policy poller writes: always a new inode.
    void write(const std::string& name, const std::string& text) {
        const std::string temp = dir / (name + ".new");
        testing::writeFile(temp, text);
        ::chmod(temp.c_str(), 0644);
        std::filesystem::rename(temp, dir / name);
    }
    void writePolicy(const std::string& text) { write("capture-policy.json", text); }

    testing::TempDir dir;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    CapturePolicy policy{dir.path()};
};

TEST_F(CapturePolicyTest, HostAndProcessSelection) {
    writePolicy(R"({"enabled":true,"intercept_hosts":["api.openai.com"],"intercept_processes":["Cursor"]})");
    struct Case {
        const char* host;
        const char* process;
        bool expected;
    };
    const Case cases[] = {
        {"api.openai.com", "Cursor Helper", true}, {"x.api.openai.com", "my-CURSOR", true},
        {"api.openai.com", "node", false},         {"xapi.openai.com", "Cursor", false},
        {"API.openai.com", "Cursor", false},       {"openai.com", "Cursor", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(policy.shouldIntercept(c.host, c.process), c.expected) << c.host;

    writePolicy(R"({"enabled":true,"intercept_hosts":["api.openai.com"],"intercept_processes":[]})");
    EXPECT_TRUE(policy.shouldIntercept("api.openai.com", "node"));
    EXPECT_TRUE(policy.shouldIntercept("api.openai.com", "unknown"));
}

TEST_F(CapturePolicyTest, AbsentFileIsOffAndLoggedOncePerChange) {
    EXPECT_FALSE(policy.shouldIntercept("api.openai.com", "curl"));
    EXPECT_FALSE(policy.suppressECH());
    EXPECT_TRUE(policy.captureHosts().empty());
    EXPECT_EQ(sink->count("no capture policy"), 0u);  // never existed
    writePolicy(R"({"enabled":true,"intercept_hosts":["a.test"]})");
    EXPECT_TRUE(policy.shouldIntercept("a.test", "curl"));
    std::filesystem::remove(dir / "capture-policy.json");
    EXPECT_FALSE(policy.shouldIntercept("a.test", "curl"));
    EXPECT_FALSE(policy.isCaptureHost("a.test"));
    EXPECT_EQ(sink->count("no capture policy — interception OFF (safe default)"), 1u);
}

TEST_F(CapturePolicyTest, ControlPlaneHostsAreNeverIntercepted) {
    write("enroll-config.json", R"({"api_url":"https://CP.Tervix.test/base","api_key":"k"})");
    writePolicy(R"({"enabled":true,"intercept_hosts":["tervix.test","api.cp.tervix.test","ai.test"]})");
    EXPECT_EQ(policy.captureHosts(), (std::vector<std::string>{"tervix.test", "ai.test"}));
    EXPECT_TRUE(sink->contains("stripped control-plane host from capture intercept list"));
    EXPECT_FALSE(policy.shouldIntercept("cp.tervix.test", "curl"));
    EXPECT_FALSE(policy.shouldIntercept("x.cp.tervix.test", "curl"));
    EXPECT_TRUE(policy.shouldIntercept("other.tervix.test", "curl"));
    EXPECT_TRUE(sink->contains("capture policy loaded: enabled=true hosts=2"));

    // Enrolment after the policy was loaded still takes effect.
    write("device-identity.json", R"({"api_url":"https://ai.test","device_token":"t","tenant_slug":"s"})");
    EXPECT_FALSE(policy.shouldIntercept("ai.test", "curl"));
    EXPECT_EQ(policy.captureHosts(), std::vector<std::string>{"tervix.test"});
}

TEST_F(CapturePolicyTest, ValuesOfTheWrongKindCountAsAbsent) {
    struct Case {
        const char* text;
        bool intercept;
        bool suppress;
        size_t hosts;
    };
    const Case cases[] = {
        {R"({"enabled":"true","intercept_hosts":["a.test"]})", false, false, 1},
        {R"({"enabled":true,"intercept_hosts":["a.test",3]})", false, false, 0},
        {R"({"enabled":true,"intercept_hosts":["a.test"],"suppress_ech":true,"block_quic":false})", true, true, 1},
        {R"({"enabled":false,"intercept_hosts":["a.test"],"suppress_ech":true})", false, false, 1},
        {"[1]", false, false, 0},
        {"{broken", false, false, 0},
    };
    for (const auto& c : cases) {
        writePolicy(c.text);
        EXPECT_EQ(policy.shouldIntercept("a.test", "p"), c.intercept) << c.text;
        EXPECT_EQ(policy.suppressECH(), c.suppress) << c.text;
        EXPECT_EQ(policy.captureHosts().size(), c.hosts) << c.text;
        EXPECT_EQ(policy.isCaptureHost("a.test"), c.hosts == 1) << c.text;
    }
}

TEST_F(CapturePolicyTest, PlainWriteCompletedWithinOneTickIsReadAgain) {
    const std::string file = dir / "capture-policy.json";
    testing::writeFile(file, R"({"enabled":true,"intercept_h)");
    ::chmod(file.c_str(), 0644);
    struct stat before {};
    ::stat(file.c_str(), &before);
    EXPECT_FALSE(policy.shouldIntercept("a.test", "p"));
    testing::writeFile(file, R"({"enabled":true,"intercept_hosts":["a.test"]})");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    EXPECT_TRUE(policy.shouldIntercept("a.test", "p"));
}

TEST_F(CapturePolicyTest, PolicyWritableByOthersIsIgnoredAndNeverReadsAsMissing) {
    writePolicy(R"({"enabled":true,"intercept_hosts":["a.test"]})");
    ::chmod((dir / "capture-policy.json").c_str(), 0666);
    EXPECT_FALSE(policy.shouldIntercept("a.test", "p"));
    EXPECT_FALSE(policy.suppressECH());
    EXPECT_EQ(sink->count("ignored " + dir / "capture-policy.json: writable by group or others"), 1u);
    EXPECT_EQ(sink->count("no capture policy"), 0u);
}

}  // namespace
}  // namespace tervix
