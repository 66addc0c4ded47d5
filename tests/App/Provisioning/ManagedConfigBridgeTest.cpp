/*
 * Tests how ManagedConfigBridge turns managed preference lists into a local enrollment config and
 * a first capture policy. Each test builds a Managed sandbox and writes user-level and
 * machine-level lists through a python3 plistlib child. It then calls isManaged and sync and
 * inspects the two written files and the captured log. The log sink is bound to the lifetime of
 * one Managed object, so each case creates its own. The cases cover key precedence, the keys
 * required for writing, typed values in XML and binary lists, an existing policy that must
 * survive, file modes and symlinks, and the nesting limit.
 */
#include "App/Provisioning/ManagedConfigBridge.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Host/Host.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Preferences/UserDefaults.h"
#include "Platform/PropertyList/PropertyList.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace tervix::app {
namespace managed_config_bridge_test {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;

// The key value that no log line may contain; WritesOnlyWithAUrlTextAndANonEmptyKey scans every
// message for it.
constexpr const char* kKey = "tvx_live_MANAGEDKEY4242";
// Script run by writeList. argv[1] is the JSON content, argv[2] the output path, and argv[3] picks
// binary or XML encoding; plistlib maps each JSON type to a plist type.
constexpr const char* kWriteList =
    "import json, plistlib, sys\n"
    "fmt = plistlib.FMT_BINARY if sys.argv[3] == 'binary' else plistlib.FMT_XML\n"
    "open(sys.argv[2], 'wb').write(plistlib.dumps(json.loads(sys.argv[1]), fmt=fmt))\n";

// A sandbox with managed lists written by Python's plistlib, as device management tools do.
class Managed {
public:
    // Installs `log` as the platform log sink, and the destructor resets it to null, so only one
    // Managed should be alive at a time.
    Managed() { platform::setLogSink(log); }
    ~Managed() { platform::setLogSink(nullptr); }
    // Copies are deleted because a copy's destructor would also clear the shared log sink.
    Managed(const Managed&) = delete;
    Managed& operator=(const Managed&) = delete;

    // `content` is JSON; Python turns true into a Boolean, 1 into an integer, 2.5 into a real.
    void writeList(const std::string& systemPath, const json::Value& content, const std::string& format = "xml") const {
        // systemPath is an absolute system location, and the sandbox maps it to a path under its
        // own folder.
        const std::string path = sandbox.hostPath(systemPath);
        stdfs::create_directories(stdfs::path(path).parent_path());
        // A nonzero exit from Python fails the test and prints the child's stderr; the ASSERT
        // returns only from this helper, not from the calling test.
        const auto result = testing::runChild({"python3", "-c", kWriteList, json::dumpCompact(content), path, format});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ::chmod(path.c_str(), 0644);
    }
    void writeUserList(const json::Value& content, const std::string& format = "xml") const {
        // The user-level list path includes the current user's short name, while the machine-level
        // one has none.
        writeList(platform::managedPreferencesPath(ManagedConfigBridge::kDomain, platform::host::userShortName()),
                  content, format);
    }
    void writeMachineList(const json::Value& content, const std::string& format = "xml") const {
        writeList(platform::managedPreferencesPath(ManagedConfigBridge::kDomain), content, format);
    }
    [[nodiscard]] std::string enrollConfig() const { return sandbox.hostPath(ManagedConfigBridge::kEnrollConfigPath); }
    [[nodiscard]] std::string capturePolicy() const {
        return sandbox.hostPath(ManagedConfigBridge::kCapturePolicyPath);
    }
    // Returns nullopt when sync wrote no capture policy, which lets tests assert that nothing was
    // seeded.
    [[nodiscard]] std::optional<json::Value> seed() const {
        if (!stdfs::exists(capturePolicy())) return std::nullopt;
        return json::parseObject(testing::readFile(capturePolicy()));
    }

    AppSandbox sandbox;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ManagedConfigBridge, ResolvesEachKeyFromTheFirstSourceThatHasIt) {
    Managed m;
    m.writeUserList({{"api_url", "https://user.example/"}, {"capture_enabled", true}});
    // capture_enabled differs between the two lists so the seed shows which list won.
    m.writeMachineList({{"api_url", "https://machine.example/"}, {"api_key", kKey}, {"capture_enabled", false}});
    // The user's own store answers what no managed list forces.
    testing::writeFile(m.sandbox.home() + "/Library/Preferences/dev.tervix.setup.proxymonitor.json",
                       R"({"api_url":"https://own.example/","intercept_hosts":["own.example"]})");
    EXPECT_TRUE(ManagedConfigBridge::isManaged());
    ManagedConfigBridge::sync();
    const auto config = json::parseObject(testing::readFile(m.enrollConfig()));
    ASSERT_TRUE(config);
    // api_url comes from the user list over the machine list, and api_key falls through to the
    // machine list because the user list lacks it. Neither capture_enabled nor the own store's
    // api_url reaches the enroll config.
    EXPECT_EQ(*config, (json::Value{{"api_url", "https://user.example/"}, {"api_key", kKey}}));
    // enabled is true from the user list, intercept_hosts comes from the user's own store because
    // no managed list sets it, and intercept_processes defaults to an empty array.
    EXPECT_EQ(*m.seed(), (json::Value{{"enabled", true},
                                      {"intercept_hosts", json::Value::array({"own.example"})},
                                      {"intercept_processes", json::Value::array()}}));
}

TEST(ManagedConfigBridge, WritesOnlyWithAUrlTextAndANonEmptyKey) {
    struct Case {
        const char* what;
        json::Value list;
        bool managed;
        bool written;
    };
    // A text api_url is enough even when empty, while api_key must be non-empty text. A non-text
    // api_url still makes isManaged true, yet sync writes nothing.
    const std::vector<Case> cases = {
        {"empty api_url", {{"api_url", ""}, {"api_key", kKey}}, true, true},
        {"empty api_key", {{"api_url", "https://cp.example/"}, {"api_key", ""}}, false, false},
        {"api_url not a text", {{"api_url", 7}, {"api_key", kKey}}, true, false},
        {"api_key not a text", {{"api_url", "https://cp.example/"}, {"api_key", 7}}, false, false},
        {"no list", nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Managed m;
        // A null list means no managed file is written at all.
        if (!c.list.is_null()) m.writeMachineList(c.list);
        EXPECT_EQ(ManagedConfigBridge::isManaged(), c.managed);
        ManagedConfigBridge::sync();
        EXPECT_EQ(stdfs::exists(m.enrollConfig()), c.written);
        EXPECT_EQ(stdfs::exists(m.capturePolicy()), c.written);
        // The "leaving local config" line is logged exactly when neither file is written.
        EXPECT_EQ(m.log->contains("no managed config — leaving any local config in place"), !c.written);
        if (!c.written) continue;
        // The enroll config is the list itself in compact JSON, because these lists hold only the
        // two keys.
        EXPECT_EQ(testing::readFile(m.enrollConfig()), json::dumpCompact(c.list));
        // The file holding the key is owner-only (0600), while the capture policy is
        // world-readable (0644).
        EXPECT_EQ(modeOf(m.enrollConfig()), 0600U);
        EXPECT_EQ(modeOf(m.capturePolicy()), 0644U);
        // The seed always carries its three keys, even though these lists set no capture keys.
        EXPECT_EQ(m.seed()->size(), 3U);
        // The log shows the URL, here empty, but never the key.
        EXPECT_TRUE(m.log->contains("synced managed config (api_url=)"));
        for (const auto& line : m.log->messages())
            EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    }
}

// Only a Boolean true or a nonzero number enables capture, so integer 0 and the text "true" both
// disable it. intercept_hosts is kept only when it is an array of texts; a missing key, a
// non-array, or an array holding a number all give an empty array.
TEST(ManagedConfigBridge, SeedsFromTypedValuesInXmlAndBinaryLists) {
    struct Case {
        const char* what;
        json::Value capture;
        json::Value hosts;
        bool enabled;
        json::Value expectedHosts;
    };
    const std::vector<Case> cases = {
        {"Boolean true", true, json::Value::array({"api.ai.example", "x.example"}), true,
         json::Value::array({"api.ai.example", "x.example"})},
        {"integer 1", 1, json::Value::array(), true, json::Value::array()},
        {"real 0.5", 0.5, "not an array", true, json::Value::array()},
        {"integer 0", 0, nullptr, false, json::Value::array()},
        {"text true", "true", json::Value::array({"ok.example", 3}), false, json::Value::array()},
    };
    // Every case runs against both plist encodings, because the reader must type values the same
    // way in each.
    for (const std::string format : {"xml", "binary"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(format + ": " + c.what);
            Managed m;
            json::Value list = {{"api_url", "https://cp.example/"}, {"api_key", kKey}, {"capture_enabled", c.capture}};
            // A null hosts value leaves the key out of the list entirely.
            if (!c.hosts.is_null()) list["intercept_hosts"] = c.hosts;
            list["intercept_processes"] = json::Value::array({"Claude", "Cursor"});
            m.writeMachineList(list, format);
            ManagedConfigBridge::sync();
            EXPECT_EQ(*m.seed(), (json::Value{{"enabled", c.enabled},
                                              {"intercept_hosts", c.expectedHosts},
                                              {"intercept_processes", json::Value::array({"Claude", "Cursor"})}}));
        }
    }
}

// An empty file, unparsable text, and a valid policy with an extra key must all stay byte-for-byte
// as they were, while the enroll config is still written.
TEST(ManagedConfigBridge, AnExistingCapturePolicyIsNeverTouched) {
    for (const std::string existing :
         {"", "{broken", R"({"enabled":false,"intercept_hosts":[],"suppress_ech":true})"}) {
        SCOPED_TRACE(existing);
        Managed m;
        m.writeMachineList({{"api_url", "https://cp.example/"}, {"api_key", kKey}, {"capture_enabled", true}});
        stdfs::create_directories(stdfs::path(m.capturePolicy()).parent_path());
        testing::writeFile(m.capturePolicy(), existing);
        ManagedConfigBridge::sync();
        EXPECT_EQ(testing::readFile(m.capturePolicy()), existing);
        EXPECT_TRUE(stdfs::exists(m.enrollConfig()));

        // After the policy is removed, a second sync in the same sandbox seeds it again from the
        // list.
        stdfs::remove(m.capturePolicy());
        ManagedConfigBridge::sync();
        ASSERT_TRUE(m.seed());
        EXPECT_EQ((*m.seed())["enabled"], true);
    }
}

TEST(ManagedConfigBridge, ListsOthersCouldWriteAreIgnored) {
    Managed m;
    m.writeMachineList({{"api_url", "https://cp.example/"}, {"api_key", kKey}});
    // The host path of the machine list, which the test changes mode on and replaces with a
    // symlink.
    const std::string path = m.sandbox.hostPath(platform::managedPreferencesPath(ManagedConfigBridge::kDomain));
    ::chmod(path.c_str(), 0664);
    // Group-writable (0664) is enough to reject the list.
    EXPECT_FALSE(ManagedConfigBridge::isManaged());
    // A symlink to a well-formed list counts as no list either.
    ::chmod(path.c_str(), 0644);
    // The real list moves aside and the original path becomes a link to it, so only the link makes
    // it unacceptable.
    stdfs::rename(path, path + ".real");
    stdfs::create_symlink(path + ".real", path);
    EXPECT_FALSE(ManagedConfigBridge::isManaged());
}

// However valid its keys, a list nested deeper than the reader takes manages nothing: another
// list still can.
TEST(ManagedConfigBridge, AListTooDeepToReadManagesNothing) {
    // Counts the top dictionary as level 1 and wraps "x" in levels−1 arrays. For example, levels =
    // 3 gives {"deep": [["x"]]}, which has three containers.
    const auto listNesting = [](int levels) {
        json::Value deep = "x";
        for (int i = 1; i < levels; ++i) {  // the top dictionary is the first level
            json::Value around = json::Value::array();
            around.push_back(std::move(deep));
            deep = std::move(around);
        }
        return json::Value{{"api_url", "https://cp.example/"}, {"api_key", kKey}, {"deep", deep}};
    };
    for (const std::string format : {"xml", "binary"}) {
        SCOPED_TRACE(format);
        Managed m;
        // One level beyond what platform::plist can read.
        m.writeMachineList(listNesting(platform::plist::kMaxDepth + 1), format);
        EXPECT_FALSE(ManagedConfigBridge::isManaged());
        ManagedConfigBridge::sync();
        EXPECT_FALSE(stdfs::exists(m.enrollConfig()));
        EXPECT_FALSE(m.seed());
        EXPECT_TRUE(m.log->contains("no managed config — leaving any local config in place"));
        const std::string machine = m.sandbox.hostPath(platform::managedPreferencesPath(ManagedConfigBridge::kDomain));
        // The message names 64 levels and must appear exactly once across the isManaged and sync
        // calls.
        EXPECT_EQ(m.log->count("ignored " + machine + ": nested deeper than 64 levels"), 1U);

        // A too-deep user list is skipped, while a machine list at exactly kMaxDepth is read, so
        // one unreadable source does not block another.
        m.writeUserList(listNesting(platform::plist::kMaxDepth + 1), format);
        m.writeMachineList(listNesting(platform::plist::kMaxDepth), format);
        EXPECT_TRUE(ManagedConfigBridge::isManaged());
        ManagedConfigBridge::sync();
        EXPECT_TRUE(stdfs::exists(m.enrollConfig()));
    }
}

}  // namespace
}  // namespace managed_config_bridge_test
}  // namespace tervix::app
