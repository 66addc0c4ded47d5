/*
 * Tests the per-run dedupe files, which hold a set of strings as a JSON array. Load gives an empty
 * set for a missing or malformed file. Save writes the set sorted, to a path built from the run id
 * and an optional project key, and both are percent-escaped into single folder and file names. The
 * last test races sixteen forked savers against a polling reader and checks that no read sees an
 * empty set and that no extra file is left behind.
 */
#include "Hook/Sessions/LLMCallDedupe.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "tests/support/Fork.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using testing::Sandbox;

TEST(LLMCallDedupe, UnreadableContentIsAnEmptySet) {
    Sandbox sandbox;
    EXPECT_TRUE(LLMCallDedupe::load("").empty());
    EXPECT_TRUE(LLMCallDedupe::load("missing").empty());
    // Objects, arrays holding non-strings, text that is not JSON, and bare strings all load as an
    // empty set, never as a partial one.
    for (const char* content : {R"({"a":1})", R"(["a",1])", "not json", "\"a\""}) {
        testing::writeFile(LLMCallDedupe::path("r"), content);
        EXPECT_TRUE(LLMCallDedupe::load("r").empty()) << content;
    }
    testing::writeFile(LLMCallDedupe::path("r"), R"(["z","a"])");
    // The loaded set has its own order, whatever order the file used.
    EXPECT_EQ(LLMCallDedupe::load("r"), (std::set<std::string>{"a", "z"}));
}

TEST(LLMCallDedupe, SaveWritesSortedStableBytesAndNoTemporaryFile) {
    Sandbox sandbox;
    LLMCallDedupe::save("run-1", {"b", "a", "c"});
    const std::string file = sandbox.home() + "/.tervix/cc-dedupe/run-1.json";
    ASSERT_EQ(LLMCallDedupe::path("run-1"), file);
    const std::string first = testing::readFile(file);
    EXPECT_EQ(first, R"(["a","b","c"])");
    LLMCallDedupe::save("run-1", {"c", "b", "a"});
    // Saving the same members in another order gives identical bytes, because the std::set
    // argument is already sorted.
    EXPECT_EQ(testing::readFile(file), first);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.home() + "/.tervix/cc-dedupe"), {}), 1);
}

TEST(LLMCallDedupe, ProjectKeyIsTheFolderNameAndEmptyRunIdWritesNothing) {
    Sandbox sandbox;
    // The key is trimmed of surrounding blanks, so "  proj  " becomes the folder proj.
    sandbox.env.set("TERVIX_PROJECT_KEY", "  proj  ");
    EXPECT_EQ(LLMCallDedupe::path("r"), sandbox.home() + "/.tervix/cc-dedupe/proj/r.json");
    LLMCallDedupe::save("", {"a"});
    // An empty run id creates no directories at all, not even .tervix.
    EXPECT_FALSE(std::filesystem::exists(sandbox.home() + "/.tervix"));
    LLMCallDedupe::save("../../x", {"a"});
    EXPECT_TRUE(std::filesystem::exists(sandbox.home() + "/.tervix/cc-dedupe/proj/..%2F..%2Fx.json"));
    EXPECT_EQ(LLMCallDedupe::load("../../x"), std::set<std::string>{"a"});
}

// A project key from the environment is one folder name below cc-dedupe, whatever it holds.
TEST(LLMCallDedupe, NoProjectKeyLeadsOutOfTheDedupeFolder) {
    Sandbox sandbox;
    const std::string base = sandbox.home() + "/.tervix/cc-dedupe/";
    const std::pair<const char*, const char*> cases[] = {
        {"..", "%2E%2E"}, {".", "%2E"},     {"../..", "..%2F.."}, {"/", "%2F"}, {"a/../../b", "a%2F..%2F..%2Fb"},
        {"...", "..."},   {"%2F", "%252F"},
    };
    for (const auto& [key, folder] : cases) {
        sandbox.env.set("TERVIX_PROJECT_KEY", key);
        // Slashes, the names "." and "..", and the percent sign are escaped. "..." stays as it is,
        // and "%2F" becomes "%252F", so it cannot collide with an escaped slash.
        EXPECT_EQ(LLMCallDedupe::path("r"), base + folder + "/r.json") << key;
        LLMCallDedupe::save("r", {"a"});
        EXPECT_TRUE(std::filesystem::is_regular_file(base + folder + "/r.json")) << key;
        EXPECT_EQ(LLMCallDedupe::load("r"), std::set<std::string>{"a"}) << key;
    }
    // Every file stayed in its own folder below cc-dedupe; nothing was written beside it.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.home())) {
        if (entry.is_regular_file()) {
            // Every file's grandparent must be cc-dedupe itself, which means exactly one folder
            // level below it.
            EXPECT_EQ(entry.path().parent_path().parent_path().string() + "/", base);
        }
    }
}

TEST(LLMCallDedupe, ParallelSaversNeverLeaveAReaderWithAnEmptySet) {
    Sandbox sandbox;
    LLMCallDedupe::save("run", {"seed"});
    auto pids = testing::forkChildren(16, [](int i) {
        for (int n = 0; n < 500; ++n)
            LLMCallDedupe::save("run", {"seed", std::to_string(i) + "-" + std::to_string(n)});
    });
    int empty = 0;
    // Polls until every child has exited (waitpid with WNOHANG returns 0 while a child still
    // runs). It loads once per round, so the reads overlap the writes.
    for (bool running = true; running;) {
        running = false;
        for (pid_t pid : pids)
            running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
        empty += LLMCallDedupe::load("run").empty() ? 1 : 0;
    }
    testing::waitAll(pids);
    EXPECT_EQ(empty, 0);
    // Exactly one entry is left, so the concurrent saves left no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.home() + "/.tervix/cc-dedupe"), {}), 1);
}

}  // namespace
}  // namespace tervix
