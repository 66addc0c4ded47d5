#include "CoworkWatcher/CoworkAuditWatcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "CoworkWatcher/TranscriptLines.h"
#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "tests/CoworkWatcher/ObserveFixture.h"
#include "tests/support/BuildPaths.h"

namespace tervix::coworkwatcher::cowork_audit_watcher_test {
using namespace fixtures;
namespace {

using tervix::testing::readFile;
using tervix::testing::writeFile;

std::string userLine(const std::string& uuid, const std::string& text) {
    Json record = {{"type", "user"}, {"session_id", "S"}, {"message", {{"role", "user"}, {"content", text}}}};
    if (!uuid.empty()) record["uuid"] = uuid;
    return platform::json::dumpCompactPlain(record) + "\n";
}

constexpr const char* kAssistantLine =
    R"({"type":"assistant","uuid":"a1","session_id":"S","message":{"id":"m1","model":"opus","content":)"
    R"([{"type":"text","text":"done"},{"type":"tool_use","id":"t1","name":"Bash","input":{}}],)"
    R"("usage":{"input_tokens":5,"output_tokens":6}}})"
    "\n";
constexpr const char* kInitLine = R"({"type":"system","subtype":"init","session_id":"S","model":"opus"})"
                                  "\n";

void append(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(platform::fs::appendWhole(path, bytes));
}

class CoworkAuditWatcherTest : public ObserveFixture {
protected:
    std::string sessions() const {
        return sandbox_.home() + "/Library/Application Support/Claude/claude-code-sessions";
    }
    std::string projects() const { return sandbox_.home() + "/.claude/projects"; }
    // A Cowork session known to the desktop application, and where its transcript goes.
    std::string session(const std::string& id) const {
        writeFile(sessions() + "/org/local_" + id + ".json", Json{{"cliSessionId", id}}.dump());
        return projects() + "/-work-proj/" + id + ".jsonl";
    }

    CoworkAuditWatcher watcher(bool fromStart = false, std::function<bool()> keepPolling = {},
                               std::optional<std::string> slug = std::nullopt, double poll = 2.0) {
        CoworkAuditWatcher::Environment environment;
        environment.clock = &clock_;
        environment.steadyNow = [this] { return steady_; };
        environment.clientOptions = clientOptions();
        environment.keepPolling = std::move(keepPolling);
        environment.resolveProfile = [this, slug] {
            return std::optional(TervixConfig::Profile{"claude-cowork", server_.baseUrl(), "sk-cw", slug, {}});
        };
        return CoworkAuditWatcher(poll, fromStart, false, std::move(environment));
    }

    std::string cursorPath() const { return sandbox_.home() + "/.tervix/cowork-cursor.json"; }
    // The cursor on disk: its snapshot and the journal of what was saved since.
    Json cursor() const { return CursorStore::read(cursorPath()); }
    std::int64_t offsetOf(const std::string& path) const { return cursor()[path]["offset"].get<std::int64_t>(); }
    static std::int64_t sizeOf(const std::string& path) {
        return static_cast<std::int64_t>(std::filesystem::file_size(path));
    }

    // Polls once with the state kept across calls, as the running loop keeps it.
    void poll(const std::string& slug = "") { w_.pollOnce(state_, client_, slug); }

    // The watcher's steady clock, apart from the wall clock clock_.
    GoneTranscripts::SteadyTime steady_{};
    CoworkAuditWatcher w_ = watcher();
    CoworkAuditWatcher::CursorMap state_ = Json::object();
    ObserveClient client_ = client();
};

TEST_F(CoworkAuditWatcherTest, CommandLine) {
    const struct {
        std::vector<std::string> arguments;
        WatcherArguments expected;
    } cases[] = {
        {{}, {2.0, false, false, std::nullopt}},
        {{"--poll", "0.5"}, {0.5, false, false, std::nullopt}},
        {{"--poll", "3", "--verbose", "--poll", "0", "--from-start", "--verbose"}, {0.0, true, true, std::nullopt}},
        // What cannot be run is refused at the first argument that cannot be taken.
        {{"--poll", "fast", "--verbose"}, {2.0, false, false, "--poll takes a number of seconds, not 'fast'"}},
        {{"--poll", "--from-start"}, {2.0, false, false, "--poll takes a number of seconds, not '--from-start'"}},
        {{"--from-start", "--poll"}, {2.0, true, false, "--poll needs a number of seconds"}},
        {{"--poll", " 1"}, {2.0, false, false, "--poll takes a number of seconds, not ' 1'"}},
        {{"--poll", "1s"}, {2.0, false, false, "--poll takes a number of seconds, not '1s'"}},
        {{"--poll", "nan"}, {2.0, false, false, "--poll takes a number of seconds, not 'nan'"}},
        {{"--poll", "-1"}, {2.0, false, false, "--poll takes from 0 to 3600 seconds, not '-1'"}},
        {{"--poll", "3600"}, {3600.0, false, false, std::nullopt}},
        {{"--poll", "3600.001"}, {2.0, false, false, "--poll takes from 0 to 3600 seconds, not '3600.001'"}},
        {{"--poll", "1e308"}, {2.0, false, false, "--poll takes from 0 to 3600 seconds, not '1e308'"}},
        {{"--verbose", "stray"}, {2.0, false, true, "unexpected argument 'stray'"}},
        {{"--from-start=yes"}, {2.0, false, false, "unknown option '--from-start=yes'"}},
        {{"--help"}, {2.0, false, false, ""}},
    };
    for (const auto& c : cases) {
        const auto got = parseArguments(c.arguments);
        EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.arguments) << " -> " << got.pollInterval << " "
                                   << got.refusal.value_or("(taken)");
    }
}

TEST_F(CoworkAuditWatcherTest, DiscoveryFollowsTheSessionIndexAndSkipsWhatItShould) {
    const std::string a = session("A");
    const std::string e = session("E");
    writeFile(sessions() + "/local_empty.json", R"({"cliSessionId":""})");
    writeFile(sessions() + "/local_number.json", R"({"cliSessionId":5})");
    writeFile(sessions() + "/local_broken.json", R"({"cliSessionId":)");
    writeFile(sessions() + "/other_D.json", R"({"cliSessionId":"D"})");
    writeFile(sessions() + "/.hidden/local_H.json", R"({"cliSessionId":"H"})");
    writeFile(sessions() + "/local_N.JSON", R"({"cliSessionId":"N"})");
    for (const std::string& file : {a, e, projects() + "/p/node_modules/A.jsonl", projects() + "/outputs/E.jsonl",
                                    projects() + "/p/E.JSONL", projects() + "/p/D.jsonl", projects() + "/p/H.jsonl",
                                    projects() + "/p/N.jsonl", projects() + "/.hidden/A.jsonl"}) {
        writeFile(file, userLine("", "x"));
    }
    std::filesystem::create_directories(projects() + "/p/A.jsonl");  // a folder is no transcript
    writeFile(sessions() + "/local_L.json", R"({"cliSessionId":"L"})");
    std::filesystem::create_symlink(a, projects() + "/p/L.jsonl");

    EXPECT_EQ(w_.desktopSessionIds(), (std::set<std::string>{"A", "E", "L"}));
    auto files = w_.auditFiles();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{a, e}));

    std::filesystem::remove_all(sessions());
    EXPECT_TRUE(w_.auditFiles().empty());
}

TEST_F(CoworkAuditWatcherTest, OnlyCompleteLinesAreConsumedAndOffsetsCountRawBytes) {
    const std::string t = session("S");
    // The last line stops inside "é" (C3 A9): half of a character, half of a record.
    writeFile(t, userLine("u1", "one") + userLine("u2", "two") +
                     "{\"type\":\"user\",\"uuid\":\"u3\",\"message\":{\"content\":\"caf\xC3");
    poll();
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message", "cowork:user_message"}));
    EXPECT_EQ(offsetOf(t), static_cast<std::int64_t>(userLine("u1", "one").size() + userLine("u2", "two").size()));

    // The record completes; the next one holds a byte that is no UTF-8, and the one after it
    // cannot be reported yet: the offset must stop exactly at its start.
    const std::string invalid = "{\"type\":\"user\",\"uuid\":\"u4\",\"message\":{\"content\":\"bad \xFF byte\"}}\n";
    append(t, "\xA9\"}}\n" + invalid + userLine("u5", "after"));
    failStepsNamed = "after";
    poll();
    EXPECT_EQ(offsetOf(t), sizeOf(t) - static_cast<std::int64_t>(userLine("u5", "after").size()));
    poll();
    poll();
    const auto sent = steps();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[2]["output"]["text"], "café");
    EXPECT_EQ(sent[3]["output"]["text"], "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(sent[5]["output"]["text"], "after");
    EXPECT_EQ(sent[5]["position"], 5);  // the failed attempt used up position 4
    EXPECT_EQ(offsetOf(t), sizeOf(t));
}

TEST_F(CoworkAuditWatcherTest, BlankLinesAndMalformedLinesAreConsumed) {
    const std::string t = session("S");
    writeFile(t, " \t\xC2\xA0\n\nnot json\n[1,2]\n" + userLine("u1", "kept"));
    poll();
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message"}));
    EXPECT_EQ(sink_->count("skipping malformed line in " + t), 2u);
    EXPECT_EQ(offsetOf(t), sizeOf(t));
}

// Lines over the 16 MiB limit are passed over unread, and the offset lands just past each:
// one whose end is read with its start, and one so long it is dropped chunk by chunk, twice.
TEST_F(CoworkAuditWatcherTest, ALineOver16MiBIsPassedOverAndTheOffsetLandsJustPastIt) {
    const std::string t = session("S");
    constexpr std::size_t max = TranscriptLines::kMaxLine;
    writeFile(t, std::string(2 * (max + TranscriptLines::kChunk) + TranscriptLines::kChunk / 2, 'x') + "\n" +
                     userLine("u1", "after the longest") + std::string(max + 1, 'y') + "\n" +
                     userLine("u2", "after the other"));
    poll();
    EXPECT_EQ(offsetOf(t), sizeOf(t));
    append(t, userLine("u3", "appended"));
    poll();
    std::vector<std::string> texts;
    for (const auto& step : steps())
        texts.push_back(step["output"]["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"after the longest", "after the other", "appended"}));
    EXPECT_EQ(sink_->count("skipping line over 16777216 bytes in " + t), 2u);
    EXPECT_EQ(offsetOf(t), sizeOf(t));
}

TEST_F(CoworkAuditWatcherTest, TheDefaultStartTailsExistingTranscriptsAndReadsNewOnesWhole) {
    const std::string old = session("OLD");
    writeFile(old, userLine("o1", "before start"));
    const std::string later = session("NEW");
    int polls = 0;
    auto w = watcher(false, [&] {
        if (polls == 1) {
            append(old, userLine("o2", "after start"));
            writeFile(later, userLine("n1", "new session"));
        }
        return polls++ < 2;
    });
    w.run();
    std::vector<std::string> texts;
    for (const auto& step : steps())
        texts.push_back(step["output"]["text"]);
    std::sort(texts.begin(), texts.end());  // in the order the folders are walked
    EXPECT_EQ(texts, (std::vector<std::string>{"after start", "new session"}));
    EXPECT_TRUE(sink_->contains("seeded cursor to EOF for 1 audit files (tail-only)"));
}

TEST_F(CoworkAuditWatcherTest, FromStartReadsUnknownTranscriptsWholeAndKeepsKnownOffsets) {
    const std::string known = session("K");
    const std::string unknown = session("U");
    writeFile(known, userLine("k1", "already read") + userLine("k2", "known new"));
    writeFile(unknown, userLine("u1", "unknown first"));
    writeFile(sandbox_.home() + "/.tervix/cowork-cursor.json",
              Json{{known, {{"offset", userLine("k1", "already read").size()}}}}.dump());
    int polls = 0;
    auto w = watcher(true, [&] { return polls++ < 1; });
    w.run();
    std::vector<std::string> texts;
    for (const auto& step : steps())
        texts.push_back(step["output"]["text"]);
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"known new", "unknown first"}));
    EXPECT_FALSE(sink_->contains("seeded cursor"));
}

TEST_F(CoworkAuditWatcherTest, ALongPassSavesTheCursorAsItGoesAndStopsAtALineWhenAsked) {
    const std::string t = session("S");
    std::vector<std::int64_t> ends;
    std::string text;
    for (int i = 1; i <= 6; ++i) {
        text += userLine("u" + std::to_string(i), "line-" + std::to_string(i));
        ends.push_back(static_cast<std::int64_t>(text.size()));
    }
    // Each step takes 400 ms of the watcher's clock; the saved offset and keys are read as each
    // arrives.
    std::vector<std::int64_t> savedWhenSent;
    std::vector<std::size_t> keysWhenSent;
    std::atomic<std::size_t> sent{0};
    server_.route(kSteps, [&](const RecordedRequest&) {
        clock_.advance(std::chrono::milliseconds(400));
        const Json saved = cursor();
        savedWhenSent.push_back(saved.contains(t) ? saved[t]["offset"].get<std::int64_t>() : -1);
        keysWhenSent.push_back(saved.contains(t) && saved[t].contains("seen_keys") ? saved[t]["seen_keys"].size() : 0);
        ++sent;
        return answer(200);
    });
    CoworkAuditWatcher::Environment environment;
    environment.clock = &clock_;
    environment.clientOptions = clientOptions();
    environment.resolveProfile = [this] {
        return std::optional(TervixConfig::Profile{"claude-cowork", server_.baseUrl(), "sk-cw", {}, {}});
    };
    environment.stopRequested = [&] { return sent.load() >= 5; };
    bool created = false;
    environment.keepPolling = [&] {
        if (!created) writeFile(t, text);  // found while running: read from its start
        created = true;
        return true;
    };
    CoworkAuditWatcher(2.0, false, false, std::move(environment)).run();

    // Entered before its first step; its offset saved again once a second had passed, after the
    // third, and the keys of every line reported before the next is sent: a kill repeats one line.
    EXPECT_EQ(savedWhenSent, (std::vector<std::int64_t>{0, 0, 0, ends[2], ends[2]}));
    EXPECT_EQ(keysWhenSent, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // Stopped after the line under way, with the cursor saved there and its keys with it.
    EXPECT_EQ(offsetOf(t), ends[4]);
    EXPECT_EQ(cursor()[t]["seen_keys"].size(), 5u);
}

// A transcript whose bytes before the offset changed is read again from its start, the keys
// keeping what was reported from going out twice; a copy of it put in its place (a new inode,
// the same bytes) goes on from the offset, also when the keys no longer reach its start.
TEST_F(CoworkAuditWatcherTest, ARewrittenTranscriptIsReadAgainAndACopyGoesOnFromItsOffset) {
    const std::string old = userLine("u1", "one") + userLine("u2", "two") + userLine("u3", "three");
    const std::string four = userLine("u4", "four");
    const std::string inserted = userLine("u0", "inserted");
    const auto inPlace = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;  // same inode
    };
    const auto byRename = [this](const std::string& path, const std::string& bytes) {
        writeFile(sandbox_.home() + "/staged.jsonl", bytes);
        std::filesystem::rename(sandbox_.home() + "/staged.jsonl", path);
    };
    const std::string rereading = " was truncated or replaced — reading it again from the start";
    const std::string copied = " was replaced by a copy of itself — reading on from its offset";
    const struct {
        const char* what;
        std::function<void(const std::string&)> change;
        std::vector<std::string> reported;  // after the first three
        std::string logged;
    } cases[] = {
        {"written again in place, longer",
         [&](const std::string& t) { inPlace(t, inserted + old + four); },
         {"inserted", "four"},
         rereading},
        {"written again in place, same length",
         [&](const std::string& t) {
             inPlace(t, userLine("u1", "one") + userLine("u2", "two") + userLine("u9", "nine!"));
         },
         {"nine!"},
         rereading},
        {"cut and written anew, shorter", [&](const std::string& t) { inPlace(t, four); }, {"four"}, rereading},
        {"another file in its place",
         [&](const std::string& t) { byRename(t, inserted + old + four); },
         {"inserted", "four"},
         rereading},
        {"a copy in its place",
         [&](const std::string& t) {
             state_[t]["seen_keys"] = Json::array();  // as once 10,000 later keys have pushed them out
             byRename(t, old + four);
         },
         {"four"},
         copied},
        {"appended to, under an entry from before fingerprints and inodes",
         [&](const std::string& t) {
             state_[t].erase("fingerprint");
             state_[t].erase("inode");
             append(t, four);
         },
         {"four"},
         ""},
        {"another file under an entry from before fingerprints",
         [&](const std::string& t) {
             state_[t].erase("fingerprint");
             byRename(t, old + four);
         },
         {"four"},
         rereading},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_.clear();
        sink_->clear();
        const std::string t = session("S" + std::to_string(n++));
        writeFile(t, old);
        poll();
        ASSERT_EQ(steps().size(), 3u);
        c.change(t);
        poll();
        std::vector<std::string> texts;
        for (const auto& step : steps())
            texts.push_back(step["output"]["text"]);
        texts.erase(texts.begin(), texts.begin() + 3);
        EXPECT_EQ(texts, c.reported);
        if (!c.logged.empty()) {
            EXPECT_EQ(sink_->count(t + c.logged), 1u);
        }
        EXPECT_EQ(offsetOf(t), sizeOf(t));
        // Read to its end, the re-read is over: no key is left waiting ahead of it.
        EXPECT_FALSE(cursor()[t].contains("seen_keys_ahead")) << cursor()[t]["seen_keys_ahead"];
        // Then read on as usual, and the entry's fingerprint follows.
        append(t, userLine("u5", "five"));
        poll();
        EXPECT_EQ(steps().back()["output"]["text"], "five");
        EXPECT_TRUE(cursor()[t]["fingerprint"].is_string());
        struct stat info {};
        ASSERT_EQ(::stat(t.c_str(), &info), 0);
        EXPECT_EQ(cursor()[t]["inode"], static_cast<std::int64_t>(info.st_ino));
    }
}

// A transcript written again while a pass reports it: the pass goes on in the bytes it read, and
// the offset it saves is known to count in them, so the next poll reads the new file from its start.
TEST_F(CoworkAuditWatcherTest, ATranscriptWrittenAgainDuringAPassIsReadAgainFromItsStart) {
    const std::string t = session("S");
    const std::string old = userLine("u1", "one") + userLine("u2", "two") + userLine("u3", "three");
    writeFile(t, old);
    bool rewritten = false;
    server_.route(kSteps, [&](const RecordedRequest& request) {
        if (!rewritten && request.body.find("\"two\"") != std::string::npos) {
            rewritten = true;
            std::ofstream(t, std::ios::binary | std::ios::trunc)
                << userLine("u0", "inserted") + old + userLine("u4", "four");
        }
        return answer(200);
    });
    poll();
    poll();
    std::vector<std::string> texts;
    for (const auto& step : steps())
        texts.push_back(step["output"]["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three", "inserted", "four"}));
    EXPECT_EQ(offsetOf(t), sizeOf(t));
}

// The cursor is written only when an entry changed, and then only that entry's changes: a long
// transcript's thousands of keys are not written again while another one is read.
TEST_F(CoworkAuditWatcherTest, OnlyAChangedEntryIsSavedAndOnlyWhatChangedInIt) {
    const std::string quiet = session("Q");
    const std::string active = session("A");
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += userLine("q" + std::to_string(i), "old");
    writeFile(quiet, many);
    writeFile(active, userLine("a1", "one"));
    poll();
    ASSERT_EQ(cursor()[quiet]["seen_keys"].size(), 2000u);
    const std::string journal = CursorStore::journalPathOf(cursorPath());
    const auto stampOf = [](const std::string& path) { return platform::fs::fileStamp(path); };
    const auto snapshot = stampOf(cursorPath());
    const auto before = stampOf(journal);
    ASSERT_TRUE(snapshot && before);

    poll();  // nothing new
    EXPECT_EQ(stampOf(cursorPath()), snapshot);
    EXPECT_EQ(stampOf(journal), before);

    append(active, userLine("a2", "two"));
    poll();
    EXPECT_EQ(stampOf(cursorPath()), snapshot);
    const std::string added = readFile(journal).substr(static_cast<std::size_t>(before->size));
    EXPECT_EQ(added.find(quiet), std::string::npos);
    EXPECT_LT(added.size(), 1000u) << added;
    EXPECT_EQ(offsetOf(active), sizeOf(active));
    // The snapshot is compact.
    const std::string text = readFile(cursorPath());
    EXPECT_EQ(text, platform::json::dumpCompactPlain(Json::parse(text)));
}

// An entry outlives its transcript by 30 days counted on the steady clock over the polls that
// found it gone: a transcript moved away for two seconds while the wall clock jumps 31 days goes
// on from its offset, and a restart counts on from what was saved, not from the wall clock.
TEST_F(CoworkAuditWatcherTest, AnEntryIsDroppedOnceItsTranscriptHasBeenGoneFor30DaysOfSteadyTime) {
    const std::string t = session("S");
    const std::string away = sandbox_.home() + "/away.jsonl";
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += userLine("u" + std::to_string(i), "line");
    writeFile(t, lines);
    poll();
    ASSERT_EQ(steps().size(), 200u);

    std::filesystem::rename(t, away);
    poll();
    EXPECT_EQ(cursor()[t]["missing_for"], 0);
    steady_ += std::chrono::seconds(2);
    clock_.advance(std::chrono::hours(24 * 31));
    poll();
    ASSERT_TRUE(cursor().contains(t));
    std::filesystem::rename(away, t);
    append(t, userLine("u200", "back"));
    poll();
    EXPECT_FALSE(cursor()[t].contains("missing_for"));
    EXPECT_EQ(steps().size(), 201u);  // read on from its offset

    // Gone again: 14 days and a half over polls 30 minutes apart, saved by the hour; then a
    // restart, whose first poll counts on from there, and 15 days and a half more.
    std::filesystem::remove(t);
    poll();
    for (int hour = 0; hour < 29 * 24; ++hour) {
        steady_ += std::chrono::minutes(30);
        poll();
    }
    EXPECT_EQ(cursor()[t]["missing_for"], 29 * 12 * 3600);
    steady_ += std::chrono::hours(24 * 365);  // while no watcher runs
    auto restarted = watcher();
    auto state = restarted.loadCursor();
    restarted.pollOnce(state, client_, "");
    steady_ += std::chrono::hours(15 * 24 + 12) - std::chrono::seconds(1);
    restarted.pollOnce(state, client_, "");
    ASSERT_TRUE(cursor().contains(t));
    steady_ += std::chrono::seconds(1);
    restarted.pollOnce(state, client_, "");
    EXPECT_FALSE(cursor().contains(t));
    EXPECT_FALSE(state.contains(t));
}

TEST_F(CoworkAuditWatcherTest, AStepRefusedForGoodIsLoggedAndSkippedAndOthersAreRetried) {
    const struct {
        int status;
        bool skipped;
    } cases[] = {{400, true},  {404, true},  {413, true},  {422, true}, {401, false},
                 {403, false}, {408, false}, {429, false}, {500, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        server_.clear();
        const std::string t = session("S" + std::to_string(c.status));
        writeFile(t, userLine("u1", "refused") + kAssistantLine);
        refuseStepsNamed = "refused";
        refuseStatus = c.status;
        poll();
        poll();
        if (c.skipped) {
            // Sent once, then passed over; the lines after it go on, model call included.
            EXPECT_EQ(stepNames(),
                      (std::vector<std::string>{"cowork:user_message", "cowork:assistant", "cowork:tool_use:Bash"}));
            EXPECT_EQ(bodiesTo(kCalls).size(), 1u);
            EXPECT_EQ(sink_->count("step cowork:user_message at position 0 refused with status " +
                                   std::to_string(c.status) + " — skipped"),
                      1u);
            EXPECT_EQ(offsetOf(t), sizeOf(t));
        } else {
            EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message", "cowork:user_message"}));
            EXPECT_EQ(offsetOf(t), 0);
        }
        std::filesystem::remove(t);
    }
}

TEST_F(CoworkAuditWatcherTest, ALineWaitsForItsRunAndIsNeverReportedTwice) {
    const std::string t = session("S");
    writeFile(t, userLine("u1", "one") + kAssistantLine + userLine("u2", "two"));
    startStatus = 503;
    poll();
    poll();
    EXPECT_TRUE(steps().empty());
    EXPECT_EQ(offsetOf(t), 0);
    EXPECT_EQ(sink_->count("could not establish run for " + t + " — will retry"), 2u);

    // The run comes; the assistant line's second event fails once, so that line waits.
    startStatus = 200;
    failStepsNamed = "cowork:tool_use:Bash";
    poll();
    EXPECT_EQ(stepNames(),
              (std::vector<std::string>{"cowork:user_message", "cowork:assistant", "cowork:tool_use:Bash"}));
    EXPECT_EQ(offsetOf(t), static_cast<std::int64_t>(userLine("u1", "one").size()));
    poll();
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message", "cowork:assistant", "cowork:tool_use:Bash",
                                                     "cowork:tool_use:Bash", "cowork:user_message"}));
    EXPECT_EQ(bodiesTo(kCalls).size(), 1u);
    EXPECT_EQ(offsetOf(t), sizeOf(t));
    EXPECT_EQ(bodiesTo(kStart).size(), 3u);
}

TEST_F(CoworkAuditWatcherTest, AnAssistantRecordWithoutModelReportsTheUnknownModel) {
    const std::string t = session("S");
    // As Claude Code writes it, less the model; an empty model reads the same.
    writeFile(t, R"({"type":"assistant","uuid":"a1","sessionId":"S","message":{"id":"m1","role":"assistant",)"
                 R"("content":[{"type":"text","text":"done"}],"usage":{"input_tokens":5,"output_tokens":6}}})"
                 "\n"
                 R"({"type":"assistant","uuid":"a2","sessionId":"S","message":{"id":"m2","model":"",)"
                 R"("content":[{"type":"text","text":"more"}],"usage":{"input_tokens":7,"output_tokens":8}}})"
                 "\n");
    poll();
    const auto calls = bodiesTo(kCalls);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["calls"][0]["model"], "claude-cowork-unknown");
    EXPECT_EQ(calls[0]["calls"][0]["tokens_in"], 5);
    EXPECT_EQ(calls[1]["calls"][0]["model"], "claude-cowork-unknown");
    EXPECT_EQ(steps()[0]["output"]["model"], "");  // the step keeps the record's own value
}

TEST_F(CoworkAuditWatcherTest, EachMessageIdIsOneModelCallWhateverItsContentBlockLines) {
    // Claude Code's own shape: four messages written as eight lines, one per content block,
    // each line repeating its message's id and whole usage.
    const std::string id = "4c2b7e19-8a0d-4f3e-b6c1-9d5a2e7f0b13";
    const std::string t = session(id);
    writeFile(t, readFile(tervix::testing::sourceDir() + "/tests/CoworkWatcher/transcripts/content_blocks.jsonl"));
    // The first line of the second message is refused once: that line and the rest wait.
    failStepsNamed = "Found it.";
    poll();
    poll();
    const auto names = stepNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "cowork:assistant"), 9);  // 8 lines, one sent twice
    std::vector<std::string> models;
    std::int64_t in = 0;
    std::int64_t out = 0;
    for (const Json& body : bodiesTo(kCalls)) {
        const Json& call = body["calls"][0];
        in += call["tokens_in"].get<std::int64_t>();
        out += call["tokens_out"].get<std::int64_t>();
        models.push_back(call["model"]);
    }
    EXPECT_EQ(models.size(), 4u);
    EXPECT_EQ(in, 3 + 6 + 4 + 8);
    EXPECT_EQ(out, 412 + 240 + 1385 + 530);
    EXPECT_EQ(bodiesTo(kCalls)[1]["calls"][0]["response_preview"], "Found it. Reading the report now.");
    EXPECT_EQ(offsetOf(t), sizeOf(t));
    EXPECT_EQ(cursor()[t]["recorded_llm_ids"].size(), 4u);
}

TEST_F(CoworkAuditWatcherTest, AFailedCursorSaveIsLoggedAndTheInMemoryCursorGoesOn) {
    const std::string t = session("S");
    writeFile(sandbox_.home() + "/.tervix", "not a folder");
    writeFile(t, userLine("u1", "one"));
    poll();
    poll();
    EXPECT_EQ(steps().size(), 1u);
    // The new entry before its lines, then the pass; the second poll tries once more what is
    // still unsaved.
    EXPECT_EQ(sink_->count("cursor save failed: "), 3u);
    // The next save that can be made writes the whole map.
    std::filesystem::remove(sandbox_.home() + "/.tervix");
    append(t, userLine("u2", "two"));
    poll();
    EXPECT_EQ(steps().size(), 2u);
    EXPECT_EQ(offsetOf(t), sizeOf(t));
    EXPECT_EQ(cursor()[t]["seen_keys"], (Json{"u1:user_message:", "u2:user_message:"}));
}

TEST_F(CoworkAuditWatcherTest, DedupKeys) {
    const struct {
        Json record;
        Json payload;
        const char* key;
    } cases[] = {
        {{{"uuid", "U"}, {"id", "I"}}, {{"message_id", "M"}, {"tool_use_id", "T"}}, "U:tool_use:T"},
        {{{"id", "I"}}, {{"message_id", "M"}}, "I:tool_use:"},
        {{{"uuid", 1}}, {{"message_id", "M"}, {"tool_use_id", "T"}}, "M:tool_use:T"},
        {Json::object(), {{"tool_use_id", "T"}}, "T:tool_use:T"},
        {{{"uuid", ""}}, Json::object(), ":tool_use:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoworkAuditWatcher::eventDedupKey(c.record, CoworkEvent{"tool_use", "", "", c.payload, {}}), c.key)
            << c.record << c.payload;
    }

    const std::string t = session("S");
    writeFile(t, userLine("", "first") + userLine("", "second"));
    poll();
    EXPECT_EQ(steps().size(), 1u);
    EXPECT_EQ(cursor()[t]["seen_keys"], (Json{":user_message:"}));
}

TEST_F(CoworkAuditWatcherTest, TheKeyListIsCutToTheNewest5000) {
    const std::string t = session("S");
    Json keys = Json::array();
    for (int i = 0; i < 10000; ++i)
        keys.push_back("k" + std::to_string(i));
    state_[t] = {{"offset", 0}, {"run_id", "run-1"}, {"step_position", 0}, {"seen_keys", keys}};
    writeFile(t, userLine("new", "x"));
    poll();
    const Json kept = cursor()[t]["seen_keys"];
    ASSERT_EQ(kept.size(), 5000u);
    EXPECT_EQ(kept.front(), "k5001");
    EXPECT_EQ(kept.back(), "new:user_message:");
}

TEST_F(CoworkAuditWatcherTest, ASessionStartOpensTheRunWithoutAStepAndIsConsumedEitherWay) {
    const std::string t = session("S");
    writeFile(t, kInitLine);
    startStatus = 503;
    poll();
    EXPECT_EQ(offsetOf(t), sizeOf(t));
    EXPECT_EQ(bodiesTo(kStart).size(), 1u);

    startStatus = 200;
    append(t, kInitLine);
    append(t, userLine("u1", "hi"));
    poll();
    EXPECT_EQ(bodiesTo(kStart).size(), 2u);
    EXPECT_EQ(bodiesTo(kStart)[1]["metadata"]["model"], "opus");
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message"}));
    EXPECT_EQ(steps()[0]["position"], 0);
    // With a run in place a later start is an ordinary step.
    append(t, kInitLine);
    poll();
    EXPECT_EQ(stepNames(), (std::vector<std::string>{"cowork:user_message", "cowork:session_init"}));
}

TEST_F(CoworkAuditWatcherTest, ADailyRunRollsOverAtUtcMidnight) {
    const std::string t = session("S");
    writeFile(t, userLine("u1", "one") + userLine("u2", "two"));
    poll("cw-team");
    EXPECT_EQ(bodiesTo(kDaily).size(), 1u);
    clock_.advance(std::chrono::hours(2));
    dailyAnswer["date"] = "2026-12-15";
    append(t, userLine("u3", "three"));
    poll("cw-team");
    EXPECT_EQ(bodiesTo(kDaily).size(), 2u);
    EXPECT_TRUE(sink_->contains("daily run stale (cached=2026-12-14 today=2026-12-15) — rolling over"));
    EXPECT_EQ(steps().back()["position"], 2);
    EXPECT_EQ(cursor()[t]["daily_session_date"], "2026-12-15");
}

// Polls at 0, 100, …, 500 s: beats after the first and after the one at 300 s, timed on the
// steady clock, whatever the wall clock does after the second poll.
TEST_F(CoworkAuditWatcherTest, HeartbeatsFollowTheFirstPollThenEvery300Seconds) {
    using std::chrono::hours;
    for (const auto step : {hours(0), hours(-24), hours(24)}) {
        SCOPED_TRACE(step.count());
        server_.clear();
        std::vector<size_t> before;
        auto w = watcher(
            false,
            [&] {
                before.push_back(server_.requestsTo(kHeartbeat).size());
                if (before.size() > 1) steady_ += std::chrono::seconds(100);
                if (before.size() == 3) clock_.set(clock_.now() + step);
                return before.size() <= 6;
            },
            "cw-team", 100.0);
        w.run();
        EXPECT_EQ(before, (std::vector<size_t>{0, 1, 1, 1, 2, 2, 2}));
        EXPECT_EQ(server_.requestsTo(kHeartbeat).size(), 2u);
    }
}

TEST_F(CoworkAuditWatcherTest, WithoutAnAgentSlugNoHeartbeatGoes) {
    auto w = watcher(
        false, [polls = 0]() mutable { return ++polls <= 3; }, std::nullopt, 100.0);
    w.run();
    EXPECT_EQ(server_.requestsTo(kHeartbeat).size(), 0u);
    EXPECT_TRUE(sink_->contains("no agent_slug configured"));
}

TEST_F(CoworkAuditWatcherTest, WithoutAProfileRunReturnsAtOnce) {
    CoworkAuditWatcher::Environment environment;
    environment.clock = &clock_;
    environment.resolveProfile = [] { return std::optional<TervixConfig::Profile>(); };
    environment.keepPolling = [] {
        ADD_FAILURE() << "polled without a profile";
        return false;
    };
    CoworkAuditWatcher(2.0, false, false, environment).run();
    EXPECT_TRUE(sink_->contains("No profile in ~/.tervix/config (need [claude-cowork] or [claude-code]) — exiting"));
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tervix::coworkwatcher::cowork_audit_watcher_test
