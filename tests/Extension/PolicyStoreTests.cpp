/*
 * Checks PolicyStore against policy files written through PolicyFiles. Each test writes a
 * state-folder or container policy with a chosen modification time, calls decide with a host and a
 * process name, and compares the PolicyDecision. A capturing log sink, installed in SetUp, records
 * the load and error messages that the tests count. The tests pin down how entries match, which
 * file is read, when a newer file replaces the lists, and that broken or untrusted files leave the
 * previous lists in place.
 */
#include "Extension/PolicyStore.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/Extension/PolicyFiles.h"

namespace tervix {
namespace {

using testing::kT;

// Each test gets a fresh PolicyFiles, so its temporary folders start empty.
class PolicyStoreTest : public ::testing::Test {
protected:
    // The sink is installed before any decide call, so loads triggered by the test body are
    // captured.
    void SetUp() override { platform::setLogSink(sink); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // The store takes the state-folder path first and the container path second.
    PolicyStore makeStore() { return {files.statePolicy(), files.containerPolicy()}; }
    // For example, domains(R"("a.test")") gives {"block_domains":["a.test"]}.
    static std::string domains(const std::string& list) { return R"({"block_domains":[)" + list + "]}"; }

    testing::PolicyFiles files;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(PolicyStoreTest, DecisionsFollowTheListsInFileOrder) {
    testing::PolicyFiles::write(files.statePolicy(), R"({
        "block_domains": [" Example.COM \n", "", "  ", "ai.test", "example.com"],
        "block_processes": ["\tCurSor Helper ", "", "Agent"],
        "other_key": 7})",
                                kT);
    auto store = makeStore();
    struct Case {
        const char* host;
        const char* process;
        PolicyDecision expected;
    };
    const auto domain = PolicyDecision::block("blocked_domain=example.com");
    const auto process = PolicyDecision::block("blocked_process=CurSor Helper");
    // Domains match case-insensitively at a label boundary as a suffix, so badexample.com and
    // example.com.evil.net are allowed. Processes match as case-insensitive substrings of the
    // trimmed entry: "SuperCURSOR HELPERd" contains "cursor helper", but "cursor" alone does not
    // contain the whole entry.
    const Case cases[] = {
        {"example.com", "Safari", domain},
        {"API.Example.com", "Safari", domain},
        {"badexample.com", "Safari", PolicyDecision::allow()},
        {"example.com.evil.net", "Safari", PolicyDecision::allow()},
        {"x.ai.test", "", PolicyDecision::block("blocked_domain=ai.test")},
        {"other.net", "SuperCURSOR HELPERd (Renderer)", process},
        {"other.net", "cursor", PolicyDecision::allow()},
        {"example.com", "cursor helper", domain},  // the domain is tested first
        {"other.net", "my-agent", PolicyDecision::block("blocked_process=Agent")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.decide(c.host, c.process), c.expected) << c.host << " / " << c.process;
    // The count is 3 because blank and whitespace-only entries are dropped while the duplicate
    // example.com is kept. It is logged once across nine decisions, so an unchanged file is loaded
    // only once.
    EXPECT_EQ(sink->count("Loaded policy: 3 domains, 2 processes"), 1U);
}

// Where several entries cover a host, the first in the file names the reason, whichever of them
// is the longer name.
TEST_F(PolicyStoreTest, TheFirstCoveringEntryInTheFileGivesTheReason) {
    testing::PolicyFiles::write(files.statePolicy(),
                                domains(R"("api.b.test", "b.test", "a.test", "x.a.test", ".c.test")"), kT);
    auto store = makeStore();
    // v1.api.b.test is covered by both api.b.test and b.test, and the earlier entry, api.b.test,
    // is reported. The entry .c.test matches y..c.test and itself.
    const std::pair<const char*, const char*> cases[] = {
        {"v1.api.b.test", "api.b.test"}, {"b.test", "b.test"},     {"x.a.test", "a.test"},
        {"deep.x.a.test", "a.test"},     {"y..c.test", ".c.test"}, {".c.test", ".c.test"},
    };
    for (const auto& [host, entry] : cases)
        EXPECT_EQ(store.decide(host, ""), PolicyDecision::block(std::string("blocked_domain=") + entry)) << host;
    // c.test is not covered by .c.test, a trailing dot breaks the suffix, and xa.test lacks the
    // label boundary before a.test.
    for (const char* host : {"c.test", "test", "", "a.test.", "xa.test"})
        EXPECT_EQ(store.decide(host, ""), PolicyDecision::allow()) << host;
}

// A reader that took long over an older file must not publish it over a newer one that another
// reader published meanwhile.
TEST_F(PolicyStoreTest, ASlowReaderOfAnOlderFilePublishesNothing) {
    // The store exists before any file does, so the first decide performs the first load.
    auto store = makeStore();
    testing::PolicyFiles::write(files.statePolicy(), domains(R"("old.test")"), kT);
    bool once = true;
    // The hook runs after the store reads a file. The once flag keeps the nested decide, which
    // reads again, from re-entering it.
    store.setAfterReadForTesting([&] {
        if (!std::exchange(once, false)) return;
        // While the old file is being read, a newer one comes and another decision loads it.
        testing::PolicyFiles::write(files.statePolicy(), domains(R"("new.test")"), kT + 1);
        EXPECT_EQ(store.decide("new.test", ""), PolicyDecision::block("blocked_domain=new.test"));
    });
    EXPECT_EQ(store.decide("new.test", ""), PolicyDecision::block("blocked_domain=new.test"));
    EXPECT_EQ(store.decide("old.test", ""), PolicyDecision::allow());
    // Both files list one domain, so a count of 1 shows that only the newer file's load was
    // published.
    EXPECT_EQ(sink->count("Loaded policy: 1 domains, 0 processes"), 1U);
}

TEST_F(PolicyStoreTest, ListWithOtherValuesCountsAsEmpty) {
    testing::PolicyFiles::write(files.statePolicy(), R"({"block_domains":["a.test", 3],"block_processes":"agent"})",
                                kT);
    auto store = makeStore();
    // A single non-string item empties the whole domain list, and a non-array value empties the
    // process list.
    EXPECT_EQ(store.decide("a.test", "agent"), PolicyDecision::allow());
    EXPECT_TRUE(sink->contains("Loaded policy: 0 domains, 0 processes"));
    const auto entries = sink->entries();
    ASSERT_FALSE(entries.empty());
    // The load is logged at Info even though both lists came out empty.
    EXPECT_EQ(entries.back().level, platform::LogLevel::Info);
}

TEST_F(PolicyStoreTest, OnlyLaterFilesReplaceTheLists) {
    const auto blocked = [](const char* d) { return PolicyDecision::block(std::string("blocked_domain=") + d); };
    auto store = makeStore();
    EXPECT_EQ(store.decide("a.test", ""), PolicyDecision::allow());  // no file yet

    testing::PolicyFiles::write(files.statePolicy(), domains(R"("a.test")"), kT);
    // The container copy is 100 seconds newer than the state-folder copy.
    testing::PolicyFiles::write(files.containerPolicy(), domains(R"("c.test")"), kT + 100);
    // The state-folder copy wins although the container copy is newer.
    EXPECT_EQ(store.decide("a.test", ""), blocked("a.test"));
    EXPECT_EQ(store.decide("c.test", ""), PolicyDecision::allow());

    // An older replacement is not loaded.
    testing::PolicyFiles::write(files.statePolicy(), domains(R"("old.test")"), kT - 50);
    EXPECT_EQ(store.decide("a.test", ""), blocked("a.test"));

    // A rewrite within the same second, later by a fraction of it, is.
    testing::PolicyFiles::write(files.statePolicy(), domains(R"("b.test")"), kT, 500'000'000);
    EXPECT_EQ(store.decide("b.test", ""), blocked("b.test"));

    // Without the state-folder copy the container's is read.
    std::filesystem::remove(files.statePolicy());
    // The container copy's kT + 100 is later than the kT + 0.5 loaded from the state folder.
    EXPECT_EQ(store.decide("c.test", ""), blocked("c.test"));

    // Both gone: the lists stay.
    std::filesystem::remove(files.containerPolicy());
    EXPECT_EQ(store.decide("c.test", ""), blocked("c.test"));
}

TEST_F(PolicyStoreTest, BrokenFileKeepsTheListsAndIsLoggedAtEveryDecision) {
    auto store = makeStore();
    testing::PolicyFiles::write(files.statePolicy(), domains(R"("a.test")"), kT);
    EXPECT_NE(store.decide("a.test", ""), PolicyDecision::allow());

    const std::string notDict = "policy.json not a dict — leaving previous rules in place";
    testing::PolicyFiles::write(files.statePolicy(), R"(["b.test"])", kT + 1);
    EXPECT_NE(store.decide("a.test", ""), PolicyDecision::allow());
    EXPECT_NE(store.decide("a.test", ""), PolicyDecision::allow());
    // The error is logged at both decisions, so a broken file is read again each time rather than
    // remembered as seen.
    EXPECT_EQ(sink->count(notDict), 2U);

    testing::PolicyFiles::write(files.statePolicy(), R"({"block_domains":)", kT + 2);
    EXPECT_NE(store.decide("a.test", ""), PolicyDecision::allow());
    EXPECT_NE(store.decide("a.test", ""), PolicyDecision::allow());
    EXPECT_EQ(sink->count("policy.json parse failed: "), 2U);
    // The parse failure adds no not-a-dict message; each broken file reports one cause.
    EXPECT_EQ(sink->count(notDict), 2U);
    for (const auto& entry : sink->entries()) {
        if (entry.message.starts_with("policy.json")) {
            EXPECT_EQ(entry.level, platform::LogLevel::Error);
        }
    }

    testing::PolicyFiles::write(files.statePolicy(), domains(R"("b.test")"), kT + 3);
    // A later good file replaces the lists completely, so a.test is no longer blocked.
    EXPECT_EQ(store.decide("a.test", ""), PolicyDecision::allow());
    EXPECT_NE(store.decide("b.test", ""), PolicyDecision::allow());
}

TEST_F(PolicyStoreTest, UntrustedStateFolderCopyCountsAsMissing) {
    // Writable by others: another user could have put it there.
    testing::PolicyFiles::write(files.statePolicy(), domains(R"("planted.test")"), kT + 10, 0, 0666);
    testing::PolicyFiles::write(files.containerPolicy(), domains(R"("c.test")"), kT);
    auto store = makeStore();
    EXPECT_EQ(store.decide("planted.test", ""), PolicyDecision::allow());
    EXPECT_EQ(store.decide("c.test", ""), PolicyDecision::block("blocked_domain=c.test"));

    // Once trusted, the same file is read.
    ::chmod(files.statePolicy().c_str(), 0644);
    // Changing the mode leaves the modification time as it was, so the file is also given a later
    // time here.
    testing::PolicyFiles::setModified(files.statePolicy(), kT + 20);
    EXPECT_EQ(store.decide("planted.test", ""), PolicyDecision::block("blocked_domain=planted.test"));
}

}  // namespace
}  // namespace tervix
