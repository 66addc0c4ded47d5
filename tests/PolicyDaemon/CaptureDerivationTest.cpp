/*
 * Tests how PolicyRunner::applyCaptureFromLocalPolicy turns the stored local policy into the
 * capture-policy file that CapturePolicy reads. The table test seeds the runner's policy file and,
 * if the case has one, an existing capture file with an hour-old modification time. It runs the
 * derivation once, then checks one of two outcomes: the file is left exactly as it was, or it
 * holds the expected three-key JSON with mode 0644 and reads back as meant. The second test covers
 * the write failures: a folder anyone may write to, and an atomic write onto a directory.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "PolicyDaemon/PolicyRunner.h"
#include "ProxyExtension/Capture/CapturePolicy.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace capture_derivation_test {
namespace {
using policydaemon::PolicyRunner;

// The exact bytes written for hosts a.test and b.test with suppress_ech off; files are compared as
// strings, so the key order enabled, intercept_hosts, suppress_ech matters.
constexpr const char* kTwoHosts = R"({"enabled":true,"intercept_hosts":["a.test","b.test"],"suppress_ech":false})";

struct Case {
    const char* what;
    const char* policy;
    std::optional<std::string> before;  // the capture policy already there
    std::optional<std::string> after;   // what the derivation writes; nothing for untouched
};

TEST(CaptureDerivation, WritesOnlyWhatChangedWithExactlyThreeKeys) {
    // An existing file with an extra intercept_processes key: the comparison looks only at the
    // three derived keys, so the file is kept while they match and the extra key is dropped once a
    // write happens.
    const std::string processes =
        R"({"enabled":true,"intercept_hosts":["a.test","b.test"],"intercept_processes":["x"]})";
    // The cases show the sources: guard_config.capture when guard_config is an object,
    // config.capture only when it is not, and no write at all when the chosen capture value is
    // missing or not an object.
    const Case cases[] = {
        {"two hosts, no file",
         R"({"guard_config":{"capture":{"enabled":true,"hosts":["a.test","b.test"]}}})",
         {},
         kTwoHosts},
        {"same again", R"({"guard_config":{"capture":{"enabled":true,"hosts":["a.test","b.test"]}}})", kTwoHosts, {}},
        {"reordered hosts", R"({"guard_config":{"capture":{"enabled":true,"hosts":["b.test","a.test"]}}})", kTwoHosts,
         R"({"enabled":true,"intercept_hosts":["b.test","a.test"],"suppress_ech":false})"},
        {"managed processes kept while equal",
         R"({"guard_config":{"capture":{"enabled":true,"hosts":["a.test","b.test"]}}})",
         processes,
         {}},
        {"managed processes lost at a write",
         R"({"guard_config":{"capture":{"enabled":true,"hosts":["a.test","b.test"],"suppress_ech":true}}})", processes,
         R"({"enabled":true,"intercept_hosts":["a.test","b.test"],"suppress_ech":true})"},
        {"guard_config without capture stops", R"({"guard_config":{},"config":{"capture":{"enabled":true}}})", {}, {}},
        {"config when guard_config is no object",
         R"({"guard_config":"x","config":{"capture":{"enabled":true,"hosts":["c.test"]}}})",
         {},
         R"({"enabled":true,"intercept_hosts":["c.test"],"suppress_ech":false})"},
        {"neither source", R"({"capture":{"enabled":true}})", {}, {}},
        {"no capture", R"({"config":{"capture":"on"}})", kTwoHosts, {}},
        {"enabled as a string is false", R"({"config":{"capture":{"enabled":"true","hosts":["a.test",1]}}})", kTwoHosts,
         R"({"enabled":false,"intercept_hosts":[],"suppress_ech":false})"},
        {"non-Boolean suppress_ech equals false",
         R"({"config":{"capture":{"enabled":true,"hosts":["a.test","b.test"]}}})",
         R"({"enabled":true,"intercept_hosts":["a.test","b.test"],"suppress_ech":"no"})",
         {}},
        {"non-Boolean suppress_ech differs from true",
         R"({"config":{"capture":{"enabled":true,"hosts":["a.test"],"suppress_ech":true}}})",
         R"({"enabled":true,"intercept_hosts":["a.test"]})",
         R"({"enabled":true,"intercept_hosts":["a.test"],"suppress_ech":true})"},
        {"unparsable file is rewritten", R"({"config":{"capture":{"enabled":false}}})", "{",
         R"({"enabled":false,"intercept_hosts":[],"suppress_ech":false})"},
        {"unparsable policy", "{", kTwoHosts, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::Sandbox sandbox;
        platform::FakeHttpTransport http;
        PolicyRunner runner(http);
        // The shared state folder, mapped into this case's fresh sandbox, so no file from an
        // earlier case carries over.
        const std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
        const std::string path = folder + "/capture-policy.json";
        testing::writeFile(runner.policyPath(), c.policy);
        // An hour in the past, so an untouched file can be told by its time from one rewritten
        // with the same bytes.
        const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
        if (c.before) {
            testing::writeFile(path, *c.before);
            ::chmod(path.c_str(), 0644);
            std::filesystem::last_write_time(path, old);
        }

        runner.applyCaptureFromLocalPolicy();
        // No write expected: the file exists only if the case seeded it, and then both its bytes
        // and its old time must survive.
        if (!c.after) {
            EXPECT_EQ(std::filesystem::exists(path), c.before.has_value());
            if (c.before) {
                EXPECT_EQ(testing::readFile(path), *c.before);
                EXPECT_EQ(std::filesystem::last_write_time(path), old);
            }
            continue;
        }
        EXPECT_EQ(testing::readFile(path), *c.after);
        // New and rewritten files alike must end up with permission bits of exactly 0644; the
        // 07777 mask keeps the setuid, setgid and sticky bits in the comparison.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The proxy extension reads what was meant.
        const auto written = platform::json::parseObject(*c.after);
        CapturePolicy reader(folder);
        // The reader reports hosts only when enabled is true, and suppressECH only when enabled
        // and suppress_ech are both true, so the expectations are derived the same way from the
        // expected JSON.
        const bool enabled = (*written)["enabled"];
        EXPECT_EQ(reader.captureHosts(),
                  enabled ? (*written)["intercept_hosts"].get<std::vector<std::string>>() : std::vector<std::string>{});
        EXPECT_EQ(reader.suppressECH(), enabled && (*written)["suppress_ech"].get<bool>());
    }
}

TEST(CaptureDerivation, WriteFailuresAreLoggedAndLeaveTheOldFiles) {
    testing::Sandbox sandbox;
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    platform::FakeHttpTransport http;
    PolicyRunner runner(http);
    testing::writeFile(runner.policyPath(), R"({"config":{"capture":{"enabled":true}}})");
    // A folder others may write to is not trusted with the capture policy.
    const std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
    // Made writable by everyone on the next line, which makes the runner log a failure and create
    // no capture file.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    runner.applyCaptureFromLocalPolicy();
    EXPECT_TRUE(log->contains("capture-policy write failed: the shared state folder is missing or not trusted"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/capture-policy.json"));

    // A folder where the policy file should be: the write fails, nothing is removed first.
    const std::string blocked = sandbox.home() + "/.tervix/blocked.json";
    std::filesystem::create_directories(blocked + "/inside");
    EXPECT_FALSE(runner.atomicWrite("{}", blocked));
    EXPECT_TRUE(log->contains("atomic write to " + blocked + " failed: "));
    // The child is still there, so the directory was not deleted to make room before the write
    // failed.
    EXPECT_TRUE(std::filesystem::exists(blocked + "/inside"));
    platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace capture_derivation_test
}  // namespace tervix
