/*
 * Tests a polling watcher that decodes a JSON file into a typed value, a raw watcher that shows
 * the file's text or its JSON pretty-printed, and the wording of relative ages. The fixture drives
 * everything from a run loop on virtual time, so timer ticks happen only while the test runs the
 * loop. Reads happen on timer ticks or on forced ticks, and their results reach the watcher on a
 * later loop turn, so a forced tick is followed by settle. A capturing log sink lets the tests
 * count logged failures. A manual clock that moves only through advance lets lastLoaded be
 * compared exactly with clock.now().
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "App/Tabs/Kit/FileWatcher.h"
#include "App/Tabs/Kit/RelativeTime.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Log/Log.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Decodes only a JSON object that holds a string "name". Text that is not JSON and JSON of any
// other shape both decode to nothing.
struct Doc {
    std::string name;
    static std::optional<Doc> decode(const platform::json::Value& json) {
        auto name = json.is_object() ? platform::json::getString(json, "name") : std::nullopt;
        if (!name) return std::nullopt;
        return Doc{*name};
    }
};

class WatcherTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the loop exists before scoped makes it the main
    // loop. The manual clock starts at 1000s and is independent of loop time: runFor never moves
    // it.
    WatcherTest() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop), clock(platform::TimePoint{1000s}) {
        // The destructor sets the sink back to nullptr, so a later test does not log into this
        // fixture's sink.
        platform::setLogSink(log);
        stdfs::create_directories(folder);
        stdfs::permissions(folder, stdfs::perms(0755));
    }
    ~WatcherTest() override { platform::setLogSink(nullptr); }

    void write(std::string_view content) { testing::writeFile(path, content); }
    // Used either to give a rewrite the old stamp, so a timer tick takes it as unchanged, or to
    // move the stamp into the past.
    void setMTime(stdfs::file_time_type when) { stdfs::last_write_time(path, when); }
    // Lets the posted publications run without moving time.
    void settle() { loop.runFor(0ms); }

    // Declared before folder because folder's initializer calls sandbox.hostPath.
    testing::Sandbox sandbox;
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    platform::ManualClock clock;
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    std::string folder = sandbox.hostPath("/private/tmp/dev.tervix.setup");
    // Relies on folder already being set, which holds because folder is declared before path.
    std::string path = folder + "/doc.json";
};

TEST_F(WatcherTest, FileWatcher_FollowsTheFileThroughItsLife) {
    // The watcher polls every 5s, puts "doc.json" at the front of its error texts and stamps
    // lastLoaded from the manual clock.
    FileWatcher<Doc> watcher(WatchedFile(path, FilePlace::sharedState), 5s, "doc.json", clock);
    watcher.start();
    // No file exists yet. A missing file gives no value, no error and no load time.
    settle();
    EXPECT_FALSE(watcher.value() || watcher.lastError() || watcher.lastLoaded());

    // Created: read by the next timer tick, published only on a later loop turn.
    write(R"({"name":"one"})");
    // This stamp is kept so that later writes can reuse it or predate it.
    const auto stamp = stdfs::last_write_time(path);
    loop.runFor(5s);
    ASSERT_TRUE(watcher.value());
    EXPECT_EQ(watcher.value()->name, "one");
    EXPECT_EQ(watcher.lastLoaded(), clock.now());

    // Rewritten within the same modification time: the timer skips it, a forced tick reads it.
    write(R"({"name":"two"})");
    // Both of the 10s worth of 5s ticks see the saved stamp and so never read the new content.
    setMTime(stamp);
    loop.runFor(10s);
    EXPECT_EQ(watcher.value()->name, "one");
    // lastLoaded was 1000s and now becomes 1030s, which proves that the forced tick set it.
    clock.advance(30s);
    watcher.tick(true);
    EXPECT_EQ(watcher.value()->name, "one") << "published on a later turn";
    settle();
    EXPECT_EQ(watcher.value()->name, "two");
    EXPECT_EQ(watcher.lastLoaded(), clock.now());

    // An older copy put back is still a change.
    write(R"({"name":"older"})");
    // The stamp is an hour older than the saved one. A timer tick still reads it, so a stamp that
    // differs in either direction counts as a change.
    setMTime(stamp - 1h);
    loop.runFor(5s);
    EXPECT_EQ(watcher.value()->name, "older");

    // A forced tick on an unchanged file publishes again and moves lastLoaded.
    clock.advance(60s);
    watcher.tick(true);
    settle();
    EXPECT_EQ(watcher.lastLoaded(), clock.now());

    // Undecodable: published and logged on every tick, the last good value kept.
    const auto loaded = watcher.lastLoaded();
    write("{not json");
    // 15s at a 5s period is three ticks. All three log the failure, although the file is written
    // only once.
    loop.runFor(15s);
    // Failure texts take the form "<label> parse failed: <description>".
    const std::string failure = "doc.json parse failed: " + std::string(kUndecodableDescription);
    EXPECT_EQ(watcher.lastError(), failure);
    EXPECT_EQ(log->count(failure), 3u);
    EXPECT_EQ(watcher.value()->name, "older");
    EXPECT_EQ(watcher.lastLoaded(), loaded);
    write(R"({"other":1})");
    loop.runFor(5s);
    EXPECT_EQ(log->count(failure), 4u) << "valid JSON of the wrong shape fails too";

    // Removed: the error clears, the value stays.
    stdfs::remove(path);
    loop.runFor(5s);
    EXPECT_FALSE(watcher.lastError());
    EXPECT_EQ(watcher.value()->name, "older");
}

TEST_F(WatcherTest, FileWatcher_TimerStopsWithTheWatcher) {
    write(R"({"name":"one"})");
    // No clock is passed here, so this overload supplies its own.
    auto watcher = std::make_unique<FileWatcher<Doc>>(WatchedFile(path, FilePlace::sharedState), 2s, "doc.json");
    watcher->start();
    watcher->tick(true);  // a publication still queued when the watcher goes
    // The watcher is destroyed while its timer and a queued publication are still pending. The run
    // that follows must not call into the freed watcher.
    watcher.reset();
    loop.runFor(10s);  // nothing left to call into
}

TEST_F(WatcherTest, FileWatcher_UnreadableFileIsAnErrorInTheUserFolder) {
    write(R"({"name":"one"})");
    // Unlike sharedState, the userFolder place reports a file it cannot read as an error.
    FileWatcher<Doc> watcher(WatchedFile(path, FilePlace::userFolder), 5s, "doc.json", clock);
    watcher.start();
    settle();
    ASSERT_TRUE(watcher.value());
    stdfs::remove(path);
    // A directory with the file's name exists but cannot be read as a file, which gives
    // kUnreadableDescription while the last good value stays.
    stdfs::create_directory(path);
    loop.runFor(5s);
    EXPECT_EQ(watcher.lastError(), "doc.json parse failed: " + std::string(kUnreadableDescription));
    EXPECT_EQ(watcher.value()->name, "one");
}

// Something other than a trusted regular file in the shared folder counts as missing, and a
// FIFO there must not freeze the interface thread that polls it.
TEST_F(WatcherTest, SharedFolder_PlantedFilesCountAsMissingWithoutBlocking) {
    // plant returns false for a kind it cannot make here, and that kind is skipped.
    for (const auto kind : testing::kEveryPlanted) {
        SCOPED_TRACE(std::string(testing::plantedName(kind)));
        // remove_all also clears a directory left by the previous kind.
        stdfs::remove_all(path);
        // target.json holds a valid document, so a watcher that followed a link to it would
        // publish a value and the status would be 1.
        testing::writeFile(folder + "/target.json", R"({"name":"target"})");
        if (!testing::plant(kind, path, folder + "/target.json")) continue;
        // The 5s bound makes a read that blocks on a FIFO show as a failed status rather than a
        // stalled test. The body returns 1 if either watcher published anything.
        const int status = testing::exitStatusWithin(
            [&] {
                FileWatcher<Doc> watcher(WatchedFile(path, FilePlace::sharedState), 5s, "doc.json", clock);
                RawFileWatcher raw(WatchedFile(path, FilePlace::sharedState));
                watcher.start();
                raw.start();
                settle();
                return watcher.value() || watcher.lastError() || raw.prettyJSON() ? 1 : 0;
            },
            5s);
        EXPECT_EQ(status, 0);
    }
}

// Gives the reference rendering: jq -S sorts the keys and indents by two spaces. The substr drops
// jq's final line feed.
std::string jqSorted(const std::string& file) {
    testing::ChildOptions options;
    options.input = file;
    auto result = testing::runChild({"/usr/bin/jq", "-S", "."}, options);
    return result.out.substr(0, result.out.size() - 1);  // jq ends with a line feed
}

TEST_F(WatcherTest, RawFileWatcher_ShowsTextAsItIs_AndJsonSorted) {
    RawFileWatcher raw(WatchedFile(path, FilePlace::sharedState));
    raw.start();
    settle();
    EXPECT_FALSE(raw.prettyJSON()) << "no file yet";

    // Keys out of order, nesting, null, a slash and non-ASCII keys and values make jq's sorted
    // output a strict reference.
    const std::string object = R"({"zeta":[1,{"b":null,"a":"x/y"}],"alpha":{"é":true,"e":2.5},"mid":"ü"})";
    struct Case {
        std::string content;
        std::string shown;
    } cases[] = {
        {"abc", "abc"}, {object, jqSorted(object)}, {"[3,1]", "[\n  3,\n  1\n]"},
        {"", ""},       {"{\"a\":1", "{\"a\":1"},   {"\xff\xfe", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write(c.content);
        // Each case is forced, because several writes can land within one modification time.
        raw.tick(true);
        settle();
        EXPECT_EQ(raw.prettyJSON(), c.shown);
    }

    stdfs::remove(path);
    loop.runFor(4s);
    // The last case already left "", so this shows that removing the file does not publish a new
    // text.
    EXPECT_EQ(raw.prettyJSON(), "") << "a missing file publishes nothing new";
}

// Ages fall into whole-unit buckets: under 60s, and any negative age, is "just now", and minutes,
// hours and days are floored (90s gives 1m, 86399s gives 23h). No date gives "never".
TEST(RelativeTime, AgesInWholeUnits) {
    const platform::TimePoint now{100'000'000s};
    const struct {
        std::optional<std::chrono::seconds> ago;
        std::string text;
    } cases[] = {
        {std::nullopt, "never"}, {0s, "just now"},    {59s, "just now"},  {-3600s, "just now"},
        {60s, "1m ago"},         {90s, "1m ago"},     {3599s, "59m ago"}, {3600s, "1h ago"},
        {7200s, "2h ago"},       {86399s, "23h ago"}, {86400s, "1d ago"}, {3 * 86400s, "3d ago"},
    };
    for (const auto& c : cases) {
        const auto date = c.ago ? std::optional(now - *c.ago) : std::nullopt;
        // -1 in the failure message marks the case with no date.
        EXPECT_EQ(relativeTime(date, now), c.text) << (c.ago ? c.ago->count() : -1);
    }
}

}  // namespace
}  // namespace tervix::app
