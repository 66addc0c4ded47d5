/*
 * Tests PolicyBridge, which watches ~/.tervix and copies policy.json byte-for-byte to a mirror
 * under the state folder and, when a group container is found, into the container too. Mirror sets
 * up a sandbox, captures the log, and swaps the container lookup for one that returns a private
 * folder or nothing. start() does its first pass before returning, since tests check the mirrors
 * right after it. Later passes follow folder changes, so tests poll with waitFor, and passes()
 * counts the "Mirrored" log lines.
 */
#include "App/Provisioning/PolicyBridge.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/GroupContainer.h"
#include "Shared/PolicyPaths.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/WaitFor.h"

namespace tervix::app {
namespace policy_bridge_test {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// The upper bound for each waitFor poll.
constexpr auto kLimit = 5s;

// A sandbox whose group container is a folder of its own (or none), with the log captured.
class Mirror {
public:
    // When withContainer is false the lookup returns nullopt; the container folder is still
    // created but never used.
    explicit Mirror(bool withContainer = true)
        : containers_([this, withContainer](std::string_view) -> std::optional<std::string> {
              if (!withContainer) return std::nullopt;
              return container();
          }) {
        platform::setLogSink(log);
        stdfs::create_directories(container());
    }
    ~Mirror() { platform::setLogSink(nullptr); }
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    [[nodiscard]] std::string container() const { return sandbox.home() + "/group"; }
    [[nodiscard]] std::string folder() const { return sandbox.home() + "/.tervix"; }
    [[nodiscard]] std::string source() const { return folder() + "/policy.json"; }
    [[nodiscard]] std::string stateMirror() const { return sandbox.hostPath(PolicyBridge::kMirrorPath); }
    [[nodiscard]] std::string containerMirror() const { return container() + "/policy.json"; }
    // Replaces the source as the poller does: a temporary file renamed into place.
    void writeSource(const std::string& text) const {
        // The rename swaps the whole file in one step, so the source is never seen half-written.
        stdfs::create_directories(folder());
        testing::writeFile(source() + ".tmp", text);
        stdfs::rename(source() + ".tmp", source());
    }
    // Both mirrors must exist and hold exactly the expected text.
    [[nodiscard]] bool mirrorsHold(const std::string& text) const {
        return stdfs::exists(stateMirror()) && testing::readFile(stateMirror()) == text &&
               stdfs::exists(containerMirror()) && testing::readFile(containerMirror()) == text;
    }
    [[nodiscard]] size_t passes() const { return log->count("Mirrored policy.json ("); }

    AppSandbox sandbox;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();

private:
    platform::paths::ScopedContainerLookup containers_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(PolicyBridge, StartsWithoutTheFolderAndMirrorsThePollersFirstWrite) {
    Mirror m;
    PolicyBridge bridge;
    // start creates the missing folder, logs only the watching line, and writes no mirror until a
    // source exists.
    bridge.start();
    EXPECT_TRUE(stdfs::is_directory(m.folder()));
    EXPECT_FALSE(stdfs::exists(m.stateMirror()));
    const auto messages = m.log->messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0], "PolicyBridge watching " + m.folder());

    m.writeSource(R"({"config":{"block":["a"]}})");
    EXPECT_TRUE(testing::waitFor([&] { return m.mirrorsHold(R"({"config":{"block":["a"]}})"); }, kLimit));
}

TEST(PolicyBridge, MirrorsBytesUnchangedAndKeepsThemOnABrokenSource) {
    Mirror m;
    // The odd spacing and key order prove the bytes are copied rather than reformatted.
    const std::string object = "{ \"z\": 1,\n  \"a\": [true]  }\n";
    m.writeSource(object);
    // An older mirror with a private mode still ends up readable by the filter.
    stdfs::create_directories(stdfs::path(m.stateMirror()).parent_path());
    // A stale owner-only mirror from earlier, which the first pass must widen to 0644.
    ASSERT_TRUE(platform::fs::replaceFile(m.stateMirror(), "old", 0600));
    PolicyBridge bridge;
    bridge.start();
    EXPECT_TRUE(m.mirrorsHold(object));
    EXPECT_EQ(modeOf(m.stateMirror()), 0644U);
    EXPECT_TRUE(m.log->contains("Mirrored policy.json (" + std::to_string(object.size()) +
                                " bytes) → /private/tmp/dev.tervix.setup/policy.json"));

    // An array is accepted, not only an object.
    const std::string array = "[1, 2]";
    m.writeSource(array);
    EXPECT_TRUE(testing::waitFor([&] { return m.mirrorsHold(array); }, kLimit));

    // Unparsable JSON logs a failure and leaves the previous mirrors in place, so the source is
    // parsed before anything is copied.
    m.writeSource("{\"broken\": ");
    EXPECT_TRUE(testing::waitFor([&] { return m.log->contains("Mirror failed: "); }, kLimit));
    EXPECT_TRUE(m.mirrorsHold(array));
}

TEST(PolicyBridge, AnyEntryChangeMirrorsAgainAndARemovedSourceLeavesTheMirrors) {
    Mirror m;
    m.writeSource("{}");
    PolicyBridge bridge;
    bridge.start();
    ASSERT_EQ(m.passes(), 1U);
    // A change to a file other than policy.json still triggers a new pass.
    testing::writeFile(m.folder() + "/config", "[default]\n");
    EXPECT_TRUE(testing::waitFor([&] { return m.passes() >= 2; }, kLimit));

    stdfs::remove(m.source());
    stdfs::create_directories(m.folder() + "/sub");
    testing::writeFile(m.folder() + "/after-removal", "x");
    // A fixed sleep, because the test waits for nothing to happen.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(m.mirrorsHold("{}"));
}

TEST(PolicyBridge, WithoutAContainerOnlyTheStateMirrorIsWritten) {
    Mirror m(false);
    m.writeSource("{\"k\":1}");
    PolicyBridge bridge;
    bridge.start();
    EXPECT_EQ(testing::readFile(m.stateMirror()), "{\"k\":1}");
    EXPECT_FALSE(stdfs::exists(m.containerMirror()));
    // Seven bytes is the length of {"k":1}.
    EXPECT_TRUE(m.log->contains("Mirrored policy.json (7 bytes) → /private/tmp/dev.tervix.setup/policy.json"));
}

TEST(PolicyBridge, ABurstOfReplacementsEndsWithTheLastSource) {
    Mirror m;
    m.writeSource("{}");
    PolicyBridge bridge;
    bridge.start();
    std::string last;
    // Sixty writes cycle through three replacement styles. The padding grows by 97 bytes per step
    // so sizes differ; the last write, i = 59, pads 5723 bytes.
    for (int i = 0; i < 60; ++i) {
        last = "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(static_cast<size_t>(i) * 97, 'x') + "\"}";
        switch (i % 3) {
            case 0:  // renamed into place
                m.writeSource(last);
                break;
            case 1:  // copied over in place
                testing::writeFile(m.source(), last);
                break;
            default:  // removed, then copied anew
                stdfs::remove(m.source());
                testing::writeFile(m.sandbox.home() + "/staged.json", last);
                stdfs::copy_file(m.sandbox.home() + "/staged.json", m.source());
                break;
        }
    }
    EXPECT_TRUE(testing::waitFor([&] { return m.mirrorsHold(last); }, kLimit));
}

TEST(PolicyBridge, AFolderThatCannotBeWatchedIsReportedOnce) {
    Mirror m;
    // ~/.tervix as a plain file: no folder to watch.
    testing::writeFile(m.folder(), "");
    PolicyBridge bridge;
    bridge.start();
    EXPECT_EQ(m.log->messages(), std::vector<std::string>{"Could not open " + m.folder() + " for watching"});
}

TEST(PolicyBridge, AContainerIsAPrivateFolderInTheUsersHome) {
    AppSandbox sandbox;
    // Uses the default container lookup, since no Mirror replaces it here.
    const auto url = PolicyPaths::appGroupPolicyURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, sandbox.home() + "/Library/Group Containers/Q7KD2M4PZN.group.dev.tervix.setup/policy.json");
    // The container folder is owner-only.
    EXPECT_EQ(modeOf(std::string(stdfs::path(*url).parent_path())), 0700U);
}

}  // namespace
}  // namespace policy_bridge_test
}  // namespace tervix::app
