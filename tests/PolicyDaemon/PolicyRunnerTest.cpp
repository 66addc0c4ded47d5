/*
 * Drives PolicyRunner's polling pass against a fake HTTP transport and a clock whose sleeps move
 * time at once. It checks the long-poll request, how each answer is stored or rejected, the
 * effective-settings fetch that follows a stored policy, the pauses, the capture derivation,
 * activity entries, per-pass profile resolution and the hardware UUID lookup. The fixture shares
 * one PauseClock between transport and runner, so answer delays, time-outs and pauses all move the
 * same time. Every test starts with TERVIX_API_KEY set and a connect profile at cp.test, so the
 * profile file is the source.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <functional>

#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Log/Log.h"
#include "Platform/Tools/ToolTable.h"
#include "PolicyDaemon/PolicyRunner.h"
#include "Shared/ActivityLog.h"
#include "tests/support/ActivityEntries.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using platform::FakeHttpAnswer;
using platform::HttpRequest;
using policydaemon::PolicyRunner;
using policydaemon::TervixConfig::Profile;

// Long-poll URL for the fixture's base; an agent_slug parameter is appended after it when the
// profile has a slug.
constexpr const char* kPoll = "http://cp.test/api/tervix/v1/connect/guard-config/?wait=300";
constexpr const char* kEffective = "http://cp.test/api/tervix/v1/guard/effective/";
// Host path of the capture file; capturePath maps it into the sandbox, and whether it exists shows
// whether the derivation ran.
constexpr const char* kCapturePolicy = "/private/tmp/dev.tervix.setup/capture-policy.json";
// A stored policy that asks for capture, so any derivation pass over it leaves a capture file.
constexpr const char* kCapturingPolicy = R"({"guard_config":{"capture":{"enabled":true,"hosts":["a.test"]}}})";

// Sleeps move time at once and are noted; `onSleep` sees the state at each pause.
class PauseClock final : public platform::Clock {
public:
    platform::TimePoint now() override { return now_; }
    // Time moves by the full duration, but only non-zero sleeps are recorded and passed to
    // onSleep, so pauses lists real waits only.
    void sleepFor(std::chrono::milliseconds duration) override {
        now_ += duration;
        if (duration.count() == 0) return;
        pauses.push_back(duration);
        if (onSleep) onSleep();
    }
    std::vector<std::chrono::milliseconds> pauses;
    // Runs after each recorded pause, which is already the last element of pauses, so a test can
    // inspect files at that moment.
    std::function<void()> onSleep;

private:
    platform::TimePoint now_{};
};

// An immediate answer with only status and body set; the other FakeHttpAnswer fields keep their
// defaults.
FakeHttpAnswer answer(int status, std::string body = "") {
    FakeHttpAnswer out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// First value of the header with exactly this name, compared case-sensitively; nullopt when the
// request lacks it.
std::optional<std::string> header(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
        if (key == name) return value;
    return std::nullopt;
}

class PolicyRunnerTest : public ::testing::Test {
protected:
    // Each test starts with a capturing log, the daemon's activity component, no remembered config
    // path, the key variable set so the device is never asked, and a connect profile with slug
    // team.
    void SetUp() override {
        platform::setLogSink(log_);
        ActivityLog::setComponent(ActivityLog::Component::PolicyDaemon);
        policydaemon::TervixConfig::resetConfigPathForTesting();
        // hardwareUUID is static, and its remembered result is cleared here and in TearDown so a
        // UUID found in one test does not reach the next.
        PolicyRunner::resetHardwareUUIDForTesting();
        sandbox_.env.set("TERVIX_API_KEY", "set");
        writeProfile("connect", "http://cp.test", "team");
    }
    void TearDown() override {
        platform::setLogSink(nullptr);
        PolicyRunner::resetHardwareUUIDForTesting();
    }

    void writeProfile(const std::string& section, const std::string& url, const std::string& slug) {
        testing::writeFile(sandbox_.home() + "/.tervix/config",
                           "[" + section + "]\napi_url = " + url + "\napi_key = k-secret\nagent_slug = " + slug + "\n");
    }
    std::string userFile(const std::string& name) const { return sandbox_.home() + "/.tervix/" + name; }
    std::string capturePath() const { return sandbox_.hostPath(kCapturePolicy); }
    bool exists(const std::string& path) const { return std::filesystem::exists(path); }
    std::vector<HttpRequest> requests() const { return http_.requests(); }

    testing::Sandbox sandbox_;
    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
    // Declared before the transport and the runner, which are built with it; members are
    // constructed in declaration order, so this order is required.
    PauseClock clock_;
    platform::FakeHttpTransport http_{&clock_};
    PolicyRunner runner_{http_, clock_};
    // Points the registry tool at a path that does not exist, so by default no hardware UUID is
    // found and no hardware_uuid parameter is added.
    platform::tools::ScopedToolOverride noIoreg_{platform::tools::kIoreg, "/nonexistent/ioreg"};
};

TEST_F(PolicyRunnerTest, LongPollUrlHeadersAndLimits) {
    // The cases show how the URL is built: slashes around the base are trimmed, a base path is
    // kept, an empty or absent slug adds no parameter, and the slug is percent-encoded.
    const struct {
        const char* apiUrl;
        std::optional<std::string> slug;
        std::string expected;
    } cases[] = {
        {"http://cp.test", "team", std::string(kPoll) + "&agent_slug=team"},
        {"/http://cp.test//", "", kPoll},
        {"http://cp.test/", std::nullopt, kPoll},
        {"http://cp.test/base/", "a&b#c+d e",
         "http://cp.test/base/api/tervix/v1/connect/guard-config/"
         "?wait=300&agent_slug=a%26b%23c%2Bd%20e"},
    };
    for (const auto& c : cases) {
        // A 304 is enough here, since the test only inspects the request.
        http_.push(answer(304));
        runner_.pollOnce(Profile{"p", c.apiUrl, "k-secret", c.slug, std::nullopt});
        const HttpRequest request = requests().back();
        EXPECT_EQ(request.url, c.expected);
        EXPECT_EQ(request.method, platform::HttpMethod::Get);
        // Exactly these two headers, in this order, with the key sent as X-Tvx-Key.
        EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{{"X-Tvx-Key", "k-secret"},
                                                                                     {"Accept", "application/json"}}));
        // A 330 s idle limit and a 360 s total limit, both above the wait of 300 that the URL asks
        // the server to hold.
        EXPECT_EQ(request.timeout, 330s);
        EXPECT_EQ(request.deadline, 360s);
    }
    // Answered at once, each poll is kept apart from the next.
    EXPECT_EQ(clock_.pauses, std::vector<std::chrono::milliseconds>(std::size(cases), 3s));
}

TEST_F(PolicyRunnerTest, AChangedPolicyIsStoredWithItsTagAndTheEffectiveSettingsFollow) {
    const std::string policy = R"({"etag":"v2", "block_domains":["x.test"]})";
    const std::string effective = "{\"effective\": {\"a\": 1}}\n";
    // Queued answers are used in order: the first poll's 200, the effective fetch it triggers,
    // then the second pass's 304.
    http_.push(answer(200, policy));
    http_.push(answer(200, effective));
    http_.push(answer(304));
    runner_.runPass();
    runner_.runPass();

    // The body is stored byte for byte, spaces included, and only the tag goes into the tag file.
    EXPECT_EQ(testing::readFile(userFile("policy.json")), policy);
    EXPECT_EQ(testing::readFile(userFile("policy-etag.json")), R"({"etag":"v2"})");
    EXPECT_EQ(testing::readFile(userFile("guard-effective.json")), effective);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 3u);
    // No tag file exists yet, so the first poll sends no If-None-Match.
    EXPECT_FALSE(header(sent[0], "If-None-Match"));
    EXPECT_EQ(sent[1].url, std::string(kEffective) + "?agent_slug=team");
    // The effective fetch sends only the key header, not Accept, has a 30 s time-out and carries
    // the profile's slug.
    EXPECT_EQ(sent[1].headers, (std::vector<std::pair<std::string, std::string>>{{"X-Tvx-Key", "k-secret"}}));
    EXPECT_EQ(sent[1].timeout, 30s);
    // The second poll sends the stored tag wrapped in double quotes.
    EXPECT_EQ(header(sent[2], "If-None-Match"), "\"v2\"");
    // One 3 s spacing pause per pass; the effective fetch adds none.
    EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{3s, 3s}));
    EXPECT_TRUE(log_->contains("policy updated (" + std::to_string(policy.size()) + " bytes)"));
    EXPECT_TRUE(log_->contains("effective config updated (" + std::to_string(effective.size()) + " bytes)"));

    // The tag file is the only memory: an empty tag is still sent, a missing file is not, nor
    // a tag that would break its header line.
    testing::writeFile(userFile("policy-etag.json"), R"({"etag":""})");
    http_.push(answer(304));
    runner_.runPass();
    // An empty stored tag is still sent, as a bare pair of quotes.
    EXPECT_EQ(header(requests().back(), "If-None-Match"), "\"\"");
    testing::writeFile(userFile("policy-etag.json"), R"({"etag":"v2\r\nX-Injected: yes"})");
    http_.push(answer(304));
    runner_.runPass();
    EXPECT_FALSE(header(requests().back(), "If-None-Match"));
    std::filesystem::remove(userFile("policy-etag.json"));
    http_.push(answer(304));
    runner_.runPass();
    EXPECT_FALSE(header(requests().back(), "If-None-Match"));
}

// With an empty slug and no hardware UUID there is nothing to add, so the URL ends without a query
// string.
TEST_F(PolicyRunnerTest, EffectiveQueryIsLeftOutWhenSlugAndUuidAreEmpty) {
    http_.push(answer(200, "{}"));
    runner_.fetchEffective(Profile{"p", "http://cp.test", "k", "", std::nullopt});
    EXPECT_EQ(requests().back().url, kEffective);
}

// What each answer of the long poll leaves behind, with a policy that asks for capture already
// stored, so whether the capture derivation ran shows in the capture file.
TEST_F(PolicyRunnerTest, EachAnswerOfTheLongPoll) {
    // The cases show the rules: a policy is stored only from a 200 whose body is a JSON object
    // within the cap. Its tag is stored only when present, non-empty and free of CR, LF and NUL;
    // otherwise the tag file keeps v1. Over-cap bodies, auth rejections, server errors and
    // transport failures pause 60 s, and other answers pause 3 s. The logged size is the body
    // length, 13 for {"etag":"v9"}.
    const struct {
        const char* what;
        FakeHttpAnswer reply;
        bool policyReplaced;
        bool etagReplaced;
        size_t requestsMade;  // with the effective fetch
        std::vector<std::chrono::milliseconds> pauses;
        std::vector<std::string> logged;
    } cases[] = {
        {"304", answer(304), false, false, 1, {3s}, {"policy unchanged (etag=v1)"}},
        {"200 object", answer(200, R"({"etag":"v9"})"), true, true, 2, {3s}, {"policy updated (13 bytes)"}},
        {"200 without etag", answer(200, R"({"x":1})"), true, false, 2, {3s}, {"policy updated (7 bytes)"}},
        {"200 empty tag", answer(200, R"({"etag":""})"), true, false, 2, {3s}, {}},
        {"200 tag with CR LF",
         answer(200, R"({"etag":"v9\r\nX-Injected: yes"})"),
         true,
         false,
         2,
         {3s},
         {"policy etag holds CR, LF or NUL — not stored"}},
        {"200 longer than the cap",
         answer(200, std::string(PolicyRunner::maxBodyBytes + 1, ' ')),
         false,
         false,
         1,
         {60s},
         {"Poll error: response body larger than 8388608 bytes; the transfer was ended", "Unexpected HTTP 0"}},
        {"200 no body", answer(200), false, false, 1, {3s}, {"200 with no body — skipping write"}},
        {"200 array", answer(200, "[1]"), false, false, 1, {3s}, {"Couldn't parse policy JSON — skipping write"}},
        {"401",
         answer(401),
         false,
         false,
         1,
         {60s},
         {"Auth rejected: HTTP 401. Re-sign in via the Mac app's Setup tab."}},
        {"403",
         answer(403),
         false,
         false,
         1,
         {60s},
         {"Auth rejected: HTTP 403. Re-sign in via the Mac app's Setup tab."}},
        {"500", answer(500), false, false, 1, {60s}, {"Unexpected HTTP 500"}},
        {"transport error",
         FakeHttpAnswer{0, "", "Could not connect to server", 0ms, false},
         false,
         false,
         1,
         {60s},
         {"Poll error: Could not connect to server", "Unexpected HTTP 0"}},
        {"idle time-out",
         FakeHttpAnswer{200, "{}", std::nullopt, 400s, false},
         false,
         false,
         1,
         {330s, 60s},
         {"Poll error: The request timed out.", "Unexpected HTTP 0"}},
    };
    // Each case starts the same way, with the capturing policy, tag v1 and no capture file. In the
    // idle time-out case the 400 s delay passes the 330 s limit, so the transport's own 330 s wait
    // is the first pause, before the 60 s back-off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string stored = kCapturingPolicy;
        testing::writeFile(userFile("policy.json"), stored);
        testing::writeFile(userFile("policy-etag.json"), R"({"etag":"v1"})");
        std::filesystem::remove(capturePath());
        log_->clear();
        clock_.pauses.clear();
        const size_t before = requests().size();
        // The back-off after a failure comes before the derivation, the spacing of polls after it.
        bool derivedBeforePause = false;
        // Any pause other than the spacing pause is a back-off or a transport wait, and the
        // capture file must not exist yet at that moment.
        clock_.onSleep = [&] {
            if (clock_.pauses.back() != PolicyRunner::minimumPollSpacing)
                derivedBeforePause = derivedBeforePause || exists(capturePath());
        };
        http_.push(c.reply);
        // Only cases that store a policy trigger an effective fetch, and a 404 answers it.
        if (c.requestsMade == 2) http_.push(answer(404));

        runner_.runPass();
        clock_.onSleep = nullptr;
        EXPECT_EQ(requests().size() - before, c.requestsMade);
        EXPECT_EQ(clock_.pauses, c.pauses);
        EXPECT_FALSE(derivedBeforePause);
        EXPECT_EQ(testing::readFile(userFile("policy.json")) != stored, c.policyReplaced);
        EXPECT_EQ(testing::readFile(userFile("policy-etag.json")) != R"({"etag":"v1"})", c.etagReplaced);
        for (const auto& line : c.logged)
            EXPECT_TRUE(log_->contains(line)) << line;
        // The derivation ran on the policy now stored.
        EXPECT_EQ(exists(capturePath()), !c.policyReplaced);
    }
}

// A server that answers at once, whatever it answers, is asked at most once per spacing; one
// that holds the poll is asked again as soon as it answers.
TEST_F(PolicyRunnerTest, PollsAnsweredAtOnceAreSpacedAndHeldOnesFollowAtOnce) {
    // In 60 s of fake time with 3 s spacing, immediate answers give 20 passes. A 1 s answer still
    // gives 20, because the spacing counts from the poll's start. A 5 s answer gives 12 with no
    // pause added, and a 300 s hold gives just 1.
    const struct {
        const char* what;
        FakeHttpAnswer reply;
        bool effectiveFollows;
        size_t polls;  // in one minute
    } cases[] = {
        {"304 at once", answer(304), false, 20},
        {"200 without a body", answer(200), false, 20},
        {"200 that is no object", answer(200, "[1]"), false, 20},
        {"the same policy again, the tag ignored", answer(200, R"({"etag":"v1"})"), true, 20},
        {"304 after 1 s", FakeHttpAnswer{304, "", std::nullopt, 1s, false}, false, 20},
        {"304 after 5 s", FakeHttpAnswer{304, "", std::nullopt, 5s, false}, false, 12},
        {"304 after the full hold", FakeHttpAnswer{304, "", std::nullopt, 300s, false}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = requests().size();
        // Fake time: the pass only moves the clock through answer delays and pauses.
        const auto end = clock_.now() + 60s;
        size_t polls = 0;
        // Bounded, so a poller that never pauses fails here instead of spinning for ever.
        while (clock_.now() < end && polls < 1000) {
            http_.push(c.reply);
            // A 200 repeating the stored tag still counts as a change, so every pass also fetches
            // the effective settings.
            if (c.effectiveFollows) http_.push(answer(404));
            runner_.runPass();
            ++polls;
        }
        EXPECT_EQ(polls, c.polls);
        // Requests double when each pass also fetches the effective settings.
        EXPECT_EQ(requests().size() - before, c.polls * (c.effectiveFollows ? 2 : 1));
    }
}

// A policy.json that cannot be replaced (here a folder with a file in it): the old tag stays, so
// the next poll asks for the policy again instead of being told nothing changed.
TEST_F(PolicyRunnerTest, APolicyThatCannotBeWrittenKeepsTheOldTagAndIsFetchedAgain) {
    const std::string policy = R"({"etag":"v2","block_domains":["x.test"]})";
    // Writing a file inside makes policy.json a non-empty directory, so the atomic write of the
    // policy fails.
    testing::writeFile(userFile("policy.json/held"), "x");
    testing::writeFile(userFile("policy-etag.json"), R"({"etag":"v1"})");
    http_.push(answer(200, policy));
    runner_.runPass();
    // The tag is stored only after the policy, so it still holds v1.
    EXPECT_EQ(testing::readFile(userFile("policy-etag.json")), R"({"etag":"v1"})");
    EXPECT_TRUE(log_->contains("atomic write to " + userFile("policy.json") + " failed"));
    EXPECT_FALSE(log_->contains("policy updated"));
    EXPECT_EQ(requests().size(), 1u) << "no effective fetch for a policy that was not stored";

    // With the directory gone, the next poll still sends v1, gets the policy again and stores both
    // files.
    std::filesystem::remove_all(userFile("policy.json"));
    http_.push(answer(200, policy));
    http_.push(answer(404));
    runner_.runPass();
    // The failed first poll, then the second poll and its effective fetch, make three requests.
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(header(requests()[1], "If-None-Match"), "\"v1\"");
    EXPECT_EQ(testing::readFile(userFile("policy.json")), policy);
    EXPECT_EQ(testing::readFile(userFile("policy-etag.json")), R"({"etag":"v2"})");
    EXPECT_TRUE(log_->contains("policy updated (" + std::to_string(policy.size()) + " bytes)"));
}

TEST_F(PolicyRunnerTest, EveryAttemptIsOneActivityEntry) {
    // The poll succeeds, then the effective fetch it triggers fails at the transport, giving one
    // activity entry for each.
    http_.push(answer(200, R"({"etag":"v2"})"));
    http_.push(FakeHttpAnswer{0, "", "Could not connect to server", 0ms, false});
    runner_.runPass();

    const auto entries = testing::activityEntries(ActivityLog::Component::PolicyDaemon);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["method"], "GET");
    EXPECT_EQ(entries[0]["url"], std::string(kPoll) + "&agent_slug=team");
    EXPECT_EQ(entries[0]["status"], 200);
    // bytes is the body length: 13 for {"etag":"v2"}.
    EXPECT_EQ(entries[0]["bytes"], 13);
    EXPECT_FALSE(entries[0].contains("error"));
    EXPECT_EQ(entries[1]["url"], std::string(kEffective) + "?agent_slug=team");
    EXPECT_EQ(entries[1]["status"], 0);
    EXPECT_EQ(entries[1]["error"], "Could not connect to server");
    // No entry holds the API key anywhere in its JSON.
    for (const auto& entry : entries)
        EXPECT_EQ(entry.dump().find("k-secret"), std::string::npos);
}

TEST_F(PolicyRunnerTest, EffectiveFailuresKeepTheLastGoodCopy) {
    // One case per failure kind: a missing endpoint, a server error, a 200 whose body is no
    // object, a transport error, and a body over the cap, which is reported as status 0.
    const struct {
        FakeHttpAnswer reply;
        const char* logged;
    } cases[] = {
        {answer(404, "{}"), "guard/effective endpoint not present yet (older controlplane)"},
        {answer(500, "{}"), "guard/effective HTTP 500"},
        {answer(200, "[]"), "guard/effective HTTP 200"},
        {FakeHttpAnswer{0, "", "Could not connect to server", 0ms, false}, "guard/effective HTTP 0"},
        {answer(200, "{\"a\":\"" + std::string(PolicyRunner::maxBodyBytes, 'x') + "\"}"), "guard/effective HTTP 0"},
    };
    // The last good copy, which every failure must leave byte for byte.
    testing::writeFile(userFile("guard-effective.json"), "{\"last\":true}");
    for (const auto& c : cases) {
        log_->clear();
        http_.push(c.reply);
        runner_.fetchEffective(Profile{"p", "http://cp.test", "k", "team", std::nullopt});
        EXPECT_EQ(testing::readFile(userFile("guard-effective.json")), "{\"last\":true}");
        const auto entries = log_->entries();
        const auto found =
            std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.message == c.logged; });
        ASSERT_NE(found, entries.end()) << c.logged;
        // Failures of this fetch are logged only at Debug level.
        EXPECT_EQ(found->level, platform::LogLevel::Debug);
    }
    // fetchEffective never pauses on its own; the pauses belong to the pass.
    EXPECT_TRUE(clock_.pauses.empty());
}

TEST_F(PolicyRunnerTest, ABadApiUrlPausesWithoutARequestOrDerivation) {
    // An api_url with no scheme is rejected before any request is made.
    writeProfile("connect", "cp.test:8080", "team");
    testing::writeFile(userFile("policy.json"), kCapturingPolicy);
    runner_.runPass();
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(log_->contains("Bad apiUrl in config: cp.test:8080"));
    // The pass pauses 60 s and stops before the derivation, so the capturing policy leaves no
    // capture file, and with no request there is no activity log.
    EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{60s}));
    EXPECT_FALSE(exists(capturePath()));
    EXPECT_FALSE(exists(ActivityLog::path(ActivityLog::Component::PolicyDaemon)));
}

TEST_F(PolicyRunnerTest, ProfileResolutionOnEveryPass) {
    // With the profile file gone and no other source, each pass logs, pauses 30 s and sends
    // nothing.
    std::filesystem::remove(userFile("config"));
    runner_.runPass();
    runner_.runPass();
    EXPECT_EQ(log_->count("No usable profile — sleeping 30s and retrying"), 2u);
    EXPECT_EQ(clock_.pauses, (std::vector<std::chrono::milliseconds>{30s, 30s}));
    EXPECT_TRUE(requests().empty());

    const auto pass = [&] {
        http_.push(answer(304));
        runner_.runPass();
    };
    writeProfile("connect", "http://cp.test", "team");
    pass();
    EXPECT_EQ(log_->count("Using profile [connect] api=http://cp.test"), 1u);
    writeProfile("connect", "http://other.test", "team");
    pass();
    // A changed URL in the same section is used by the very next pass but is not announced again,
    // so the prefix count stays at one.
    EXPECT_EQ(log_->count("Using profile [connect] api="), 1u);
    EXPECT_EQ(requests().back().url.rfind("http://other.test/", 0), 0u);
    writeProfile("claude-code", "http://other.test", "team");
    pass();
    // Switching to another section is announced again.
    EXPECT_EQ(log_->count("Using profile [claude-code] api=http://other.test"), 1u);
    EXPECT_EQ(log_->count("k-secret"), 0u);
}

TEST_F(PolicyRunnerTest, TheRegistryToolIsTriedUntilItAnswersThenKept) {
    testing::TempDir dir;
    // The stub appends a line to runs each time it starts and prints a registry line with uneven
    // spacing, from which ABC-123 must be read.
    const std::string stub = dir / "ioreg";
    testing::writeFile(stub, "#!/bin/sh\necho run >> '" + (dir / "runs") +
                                 "'\necho '+-o Root'\necho '    \"IOPlatformUUID\"=  \"ABC-123\" '\n");
    ::chmod(stub.c_str(), 0755);
    const Profile profile{"p", "http://cp.test", "k", "team", std::nullopt};

    // While the tool is missing, no UUID is found and nothing is remembered, so the stub installed
    // next is still tried.
    http_.push(answer(404));
    runner_.fetchEffective(profile);
    EXPECT_EQ(requests().back().url, std::string(kEffective) + "?agent_slug=team");

    platform::tools::ScopedToolOverride present(platform::tools::kIoreg, stub);
    for (int i = 0; i < 2; ++i) {
        http_.push(answer(404));
        runner_.fetchEffective(profile);
        EXPECT_EQ(requests().back().url, std::string(kEffective) + "?agent_slug=team&hardware_uuid=ABC-123");
    }
    // Two fetches but one run: the UUID is kept once the tool has answered.
    EXPECT_EQ(testing::readFile(dir / "runs"), "run\n");
}

// A tool that would answer only past the bound is ended there, and the empty answer is not
// kept. Takes the bound's ten seconds.
TEST_F(PolicyRunnerTest, AHungRegistryToolIsEndedAndAskedAgainLater) {
    testing::TempDir dir;
    // Writes an executable shell script into the temp folder and returns its path.
    const auto stub = [&](const std::string& name, const std::string& body) {
        testing::writeFile(dir / name, "#!/bin/sh\n" + body);
        ::chmod((dir / name).c_str(), 0755);
        return dir / name;
    };
    {
        platform::tools::ScopedToolOverride late(platform::tools::kIoreg,
                                                 stub("late", "sleep 60\necho '\"IOPlatformUUID\" = \"LATE\"'\n"));
        EXPECT_EQ(PolicyRunner::hardwareUUID(), "");
    }
    platform::tools::ScopedToolOverride good(platform::tools::kIoreg,
                                             stub("good", "echo '\"IOPlatformUUID\" = \"U-1\"'\n"));
    // The good stub runs on this call because nothing was remembered from the hung one.
    EXPECT_EQ(PolicyRunner::hardwareUUID(), "U-1");
}

}  // namespace
}  // namespace tervix
