/*
 * Tests the session state store: how its folder is chosen from the environment, the exact compact
 * JSON it writes, and its strict decoding. It also covers the cleanup of day-old files, the search
 * for a cowork peer, removal, and the escaping of session ids. Further tests check the fallback or
 * refusal when a folder is open to others, and that a file replaced by parallel writers is always
 * readable. Tests that touch files each create a Sandbox, whose home and environment decide where
 * SessionStore reads and writes.
 */
#include "Hook/Sessions/SessionStore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <atomic>
#include <filesystem>

#include "Platform/Log/Log.h"
#include "tests/support/Fork.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using testing::Sandbox;

// Fills every kind of field, including an unsorted modified_files list, to show that its order is
// kept, and one pending subagent span.
SessionState sampleState(std::string id, std::string cwd = "/repo", std::string run = "run-1") {
    SessionState s;
    s.session_id = std::move(id);
    s.run_id = std::move(run);
    s.workflow_id = "wf";
    s.started_at = "2026-12-14T10:00:00.000Z";
    s.cwd = std::move(cwd);
    s.model = "m/1";
    s.span_count = 3;
    s.modified_files = {"/repo/b", "/repo/a"};
    s.pending_subagent_spans["agent-1"] = AnyCodable{{{"agent_type", "x"}, {"start_time", "t"}}};
    return s;
}

// Names come in directory order, which is unspecified, so callers sort when more than one name is
// expected.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

// Sets both the access and modification times to `hours` before now, with zero nanoseconds. A
// failed ASSERT returns only from this helper, not from the calling test.
void age(const std::string& file, std::chrono::hours hours) {
    const auto when = std::chrono::system_clock::now() - hours;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(SessionStore, StateFolderFollowsTheEnvironment) {
    struct Case {
        std::optional<std::string> stateDir;
        std::optional<std::string> projectKey;
        std::string expectedBelowDefault;  // used when stateDir is unset or empty
        std::string expectedExplicit;
    };
    Sandbox sandbox;
    const std::string def = sandbox.hostPath("/tmp/tervix-cc");
    // An unset or empty state dir falls back to the default. The project key is trimmed of spaces
    // and tabs and becomes proj-<key>, while a blank key adds nothing. An explicit dir is used
    // untrimmed, so " /x/state " keeps its spaces, and it still gets proj-k appended.
    const Case cases[] = {
        {std::nullopt, std::nullopt, def, ""},
        {"", std::nullopt, def, ""},
        {std::nullopt, " p1 ", def + "/proj-p1", ""},
        {"", "\tp1\t", def + "/proj-p1", ""},
        {std::nullopt, "   ", def, ""},
        {" /x/state ", std::nullopt, "", " /x/state "},
        {"/x/state", "k", "", "/x/state/proj-k"},
    };
    for (const auto& c : cases) {
        platform::MapEnvironment env{{"HOME", sandbox.home()}};
        if (c.stateDir) env.set("TERVIX_CC_STATE_DIR", *c.stateDir);
        if (c.projectKey) env.set("TERVIX_PROJECT_KEY", *c.projectKey);
        // The scope makes env the environment SessionStore sees until the end of this loop
        // iteration.
        platform::ScopedEnvironment scope(env);
        EXPECT_EQ(SessionStore::scopedStateDir(),
                  c.expectedExplicit.empty() ? c.expectedBelowDefault : c.expectedExplicit);
    }
}

TEST(SessionStore, SaveWritesCompactSortedPrivateFileAndLoadRoundTrips) {
    Sandbox sandbox;
    SessionState state = sampleState("s1");
    ASSERT_TRUE(SessionStore::save(state));
    state.span_count = 4;
    // The second save replaces the single file rather than adding one.
    ASSERT_TRUE(SessionStore::save(state));

    const std::string dir = SessionStore::scopedStateDir();
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"s1.json"});
    const std::string text = testing::readFile(dir + "/s1.json");
    // Keys are sorted, there are no spaces, and slashes are escaped as "\/". Empty fields are
    // still written, for example cowork_session_id "", recorded_llm_ids [] and transcript_offset
    // 0.
    EXPECT_EQ(text, R"({"cost_overage_emitted":false,"cowork_session_id":"","cwd":"\/repo","is_cowork":false,)"
                    R"("is_daily_session":false,"model":"m\/1","modified_files":["\/repo\/b","\/repo\/a"],)"
                    R"("pending_subagent_spans":{"agent-1":{"agent_type":"x","start_time":"t"}},"recorded_llm_ids":[],)"
                    R"("run_id":"run-1","session_id":"s1","span_count":4,"started_at":"2026-12-14T10:00:00.000Z",)"
                    R"("transcript_offset":0,"workflow_id":"wf"})");
    EXPECT_EQ(SessionStore::load("s1"), state);

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The folder is owner-only at 0700, and the file is owner-only at 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir + "/s1.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SessionStore, DecodingIsStrictAboutTheFifteenKeys) {
    const std::string good = sampleState("s").encode();
    ASSERT_TRUE(SessionState::decode(good));
    // Builds a variant of the good encoding with one key set to a new value, or erased when the
    // value is discarded, and decodes it.
    auto with = [&](const std::string& key, platform::json::Value value) {
        auto object = *platform::json::parseObject(good);
        if (value.is_discarded())
            object.erase(key);
        else
            object[key] = value;
        return SessionState::decode(object.dump());
    };
    const platform::json::Value removed(platform::json::Value::value_t::discarded);
    // Each of these keys is required: either removing it or setting it to null fails the whole
    // decode.
    for (const char* key : {"session_id", "run_id", "span_count", "is_cowork", "pending_subagent_spans",
                            "modified_files", "transcript_offset", "cost_overage_emitted"}) {
        EXPECT_FALSE(with(key, removed)) << key;
        EXPECT_FALSE(with(key, nullptr)) << key;
    }
    // span_count must be a whole number that fits. The string "3", 3.5 and 1e300 fail, while 7.0
    // is accepted as 7.
    EXPECT_FALSE(with("span_count", "3"));
    EXPECT_FALSE(with("span_count", 3.5));
    EXPECT_FALSE(with("span_count", 1e300));
    EXPECT_FALSE(with("modified_files", {"a", 1}));
    EXPECT_EQ(with("span_count", 7.0)->span_count, 7);
    // A key the decoder does not know is ignored, not rejected.
    EXPECT_TRUE(with("unknown_key", "kept out"));

    // The subagent offsets are written only when there are some, and then read strictly.
    EXPECT_EQ(good.find("subagent_transcript_offsets"), std::string::npos);
    EXPECT_FALSE(with("subagent_transcript_offsets", nullptr));
    EXPECT_FALSE(with("subagent_transcript_offsets", {{"/t/agent-1.jsonl", "12"}}));
    EXPECT_FALSE(with("subagent_transcript_offsets", {{"/t/agent-1.jsonl", 1.5}}));
    SessionState withOffsets = sampleState("s");
    withOffsets.subagent_transcript_offsets = {{"/t/agent-1.jsonl", 12}, {"/t/agent-2.jsonl", 0}};
    EXPECT_EQ(SessionState::decode(withOffsets.encode()), withOffsets);
}

TEST(SessionStore, AnyCodableKeepsEveryValueKind) {
    auto value = platform::json::parse(R"([1,2.5,1.0,"s",true,null,{"k":[]},-3,18446744073709551615])");
    const platform::json::Value encoded = AnyCodable::decode(*value).encode();
    ASSERT_EQ(encoded.size(), 9u);
    EXPECT_TRUE(encoded[0].is_number_integer());
    EXPECT_TRUE(encoded[1].is_number_float());
    // 1.0 only has to stay a number. The dump below shows it is still written as "1.0".
    EXPECT_TRUE(encoded[2].is_number());
    EXPECT_TRUE(encoded[3].is_string());
    EXPECT_TRUE(encoded[4].is_boolean());
    EXPECT_TRUE(encoded[5].is_null());
    EXPECT_TRUE(encoded[6]["k"].is_array());
    EXPECT_EQ(encoded[7], -3);
    // 18446744073709551615 is 2^64 − 1. It comes back as a float and prints as
    // 1.8446744073709552e+19.
    EXPECT_TRUE(encoded[8].is_number_float());
    EXPECT_EQ(platform::json::dumpCompact(encoded), R"([1,2.5,1.0,"s",true,null,{"k":[]},-3,1.8446744073709552e+19])");
}

TEST(SessionStore, CleanupRemovesOnlyDayOldJsonFilesOfItsOwnFolder) {
    Sandbox sandbox;
    ASSERT_TRUE(SessionStore::save(sampleState("old")));
    ASSERT_TRUE(SessionStore::save(sampleState("recent")));
    const std::string dir = SessionStore::scopedStateDir();
    for (const char* name : {"x.json.tmp", "notes.txt", "sub/deep.json"})
        testing::writeFile(dir + "/" + name, "{}");
    // 25 hours is past a day, and 23 hours is not. The 100-hour .tmp, .txt and nested .json files
    // must survive, because only .json files directly in the folder are candidates.
    age(dir + "/old.json", std::chrono::hours(25));
    age(dir + "/recent.json", std::chrono::hours(23));
    age(dir + "/x.json.tmp", std::chrono::hours(100));
    age(dir + "/notes.txt", std::chrono::hours(100));
    age(dir + "/sub/deep.json", std::chrono::hours(100));

    SessionStore::cleanupStale();
    auto names = namesIn(dir);
    std::sort(names.begin(), names.end());
    // "sub" is listed as a directory, and its nested file is untouched.
    EXPECT_EQ(names, (std::vector<std::string>{"notes.txt", "recent.json", "sub", "x.json.tmp"}));
    EXPECT_TRUE(std::filesystem::exists(dir + "/sub/deep.json"));
}

TEST(SessionStore, CoworkPeerMustShareTheExactFolderAndHaveARun) {
    Sandbox sandbox;
    ASSERT_TRUE(SessionStore::save(sampleState("me", "/repo")));
    ASSERT_TRUE(SessionStore::save(sampleState("no-run", "/repo", "")));
    ASSERT_TRUE(SessionStore::save(sampleState("slash", "/repo/")));
    ASSERT_TRUE(SessionStore::save(sampleState("caps", "/Repo")));
    // A session is never its own peer. "no-run" has an empty run id, and "slash" and "caps" differ
    // from "/repo" as text, so nothing qualifies until "peer" is saved with exactly "/repo".
    EXPECT_FALSE(SessionStore::findCoworkPeer("/repo", "me"));
    // An empty cwd finds no peer.
    EXPECT_FALSE(SessionStore::findCoworkPeer("", "x"));
    ASSERT_TRUE(SessionStore::save(sampleState("peer", "/repo")));
    auto peer = SessionStore::findCoworkPeer("/repo", "me");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->session_id, "peer");
}

TEST(SessionStore, RemoveIgnoresEmptyAndMissingIds) {
    Sandbox sandbox;
    ASSERT_TRUE(SessionStore::save(sampleState("s1")));
    // Removing an empty or unknown id does nothing, and s1 survives.
    SessionStore::remove("");
    SessionStore::remove("missing");
    EXPECT_TRUE(SessionStore::load("s1"));
    SessionStore::remove("s1");
    EXPECT_FALSE(SessionStore::load("s1"));
}

TEST(SessionStore, HostileSessionIdsStayInsideTheStateFolder) {
    Sandbox sandbox;
    const std::string dir = SessionStore::scopedStateDir();
    testing::writeFile(sandbox.root() + "/x.json", "outside");
    // Ids with slashes, dots and percent signs must each save, load back unchanged and be removed.
    // The x.json outside the folder must stay as it was, and the folder must end up empty.
    for (const char* id : {"../../x", "..", "a/b", "%2F"}) {
        ASSERT_TRUE(SessionStore::save(sampleState(id))) << id;
        EXPECT_EQ(SessionStore::load(id)->session_id, id);
        SessionStore::remove(id);
    }
    EXPECT_EQ(testing::readFile(sandbox.root() + "/x.json"), "outside");
    EXPECT_TRUE(namesIn(dir).empty());
}

// Another user, or a mode open to others, makes the shared default unusable: state moves to a
// private folder of this user's own, and a planted file in the shared one is never read.
TEST(SessionStore, ADefaultFolderNotPrivateToTheUserGivesWayToAPrivateOne) {
    Sandbox sandbox;
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    const std::string shared = SessionStore::scopedStateDir();
    const std::string own = sandbox.home() + "/.tervix/hook-state";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0777);
    testing::writeFile(shared + "/planted.json", sampleState("planted").encode());

    EXPECT_EQ(SessionStore::scopedStateDir(), own);
    ASSERT_TRUE(SessionStore::save(sampleState("s1")));
    ASSERT_TRUE(SessionStore::save(sampleState("s2")));
    EXPECT_EQ(SessionStore::load("s1"), sampleState("s1"));
    EXPECT_FALSE(SessionStore::load("planted"));
    EXPECT_FALSE(std::filesystem::exists(shared + "/s1.json"));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The fallback is logged exactly once, although the folder was resolved again by each save and
    // load.
    EXPECT_EQ(log->count("is not private to this user; keeping session state in " + own), 1u);

    // The private folder must pass the same check: one left open to others is refused too.
    ::chmod(own.c_str(), 0777);
    EXPECT_FALSE(SessionStore::load("s1"));
    EXPECT_FALSE(SessionStore::save(sampleState("s3")));
    EXPECT_EQ(log->count("state folder " + own + " is not private to this user; session state is not kept"), 1u);
    // Puts back the default sink so later tests do not log into this capturing one.
    platform::setLogSink(nullptr);
}

TEST(SessionStore, AnExplicitFolderNotPrivateToTheUserIsRefused) {
    Sandbox sandbox;
    auto log = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(log);
    testing::TempDir open;
    ::chmod(open.path().c_str(), 0777);
    sandbox.env.set("TERVIX_CC_STATE_DIR", open.path());
    EXPECT_FALSE(SessionStore::save(sampleState("s1")));
    EXPECT_FALSE(std::filesystem::exists(open / "s1.json"));
    EXPECT_EQ(log->count("state folder " + open.path() + " is not private to this user; session state is not kept"),
              1u);

    // A new explicit folder is made private, with its project folder.
    testing::TempDir parent;
    // A state folder that does not exist yet is created, together with its proj-p subfolder.
    sandbox.env.set("TERVIX_CC_STATE_DIR", parent / "state");
    sandbox.env.set("TERVIX_PROJECT_KEY", "p");
    ASSERT_TRUE(SessionStore::save(sampleState("s1")));
    EXPECT_TRUE(SessionStore::load("s1"));
    EXPECT_TRUE(std::filesystem::exists(parent / "state/proj-p/s1.json"));
    platform::setLogSink(nullptr);
}

TEST(SessionStore, ParallelSaversNeverLeaveAReaderWithoutState) {
    Sandbox sandbox;
    ASSERT_TRUE(SessionStore::save(sampleState("shared")));
    auto pids = testing::forkChildren(16, [](int i) {
        SessionState s = sampleState("shared");
        for (int n = 0; n < 500; ++n) {
            // Each child writes distinct counts, for example child 3, iteration 7 writes 3007, so
            // the writes never repeat one another.
            s.span_count = i * 1000 + n;
            if (!SessionStore::save(s)) ::_exit(1);
        }
    });
    int reads = 0, failures = 0;
    for (bool running = true; running;) {
        running = false;
        for (pid_t pid : pids)
            running = running || ::waitpid(pid, nullptr, WNOHANG) == 0;
        // Any load that returns nothing counts as a failure: a reader must always find a complete
        // file.
        failures += SessionStore::load("shared") ? 0 : 1;
        ++reads;
    }
    testing::waitAll(pids);
    EXPECT_EQ(failures, 0) << "of " << reads << " reads";
    // Only the one state file remains, with no temporary file left by the savers.
    EXPECT_EQ(namesIn(SessionStore::scopedStateDir()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace tervix
