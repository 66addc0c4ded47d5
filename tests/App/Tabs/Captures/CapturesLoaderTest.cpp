/*
 * Tests the decoding of captures answers, the building of display rows from decoded captures, and
 * the fetching done by CapturesLoader. The decoding and row tests work on JSON strings alone, with
 * a manual clock and a pinned time zone. The loader tests send real curl requests to a fixture
 * control plane on loopback. The main run loop runs on virtual time, so timer ticks pass at once.
 * Each loader test calls refresh or start, then runs the loop with settle until fetching clears,
 * and then checks the status, the rows and the requests the plane recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "App/Tabs/Captures/CapturesLoader.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/ScopedTimeZone.h"

namespace tervix::app {
namespace captures_loader_test {
namespace {

using namespace std::chrono_literals;
using Status = CapturesLoader::Status;

// Fixed so the time column is deterministic: a row without a readable occurred_at shows this
// instant in the local zone.
const platform::TimePoint kNow = std::chrono::system_clock::from_time_t(1797238800);  // 09:00:00 UTC
// The only path the fixture plane routes; requestUrl appends the query the loader is expected to
// send.
constexpr const char* kPath = "/api/tervix/v1/endpoint/captures/";
// Expected in the X-Tvx-Key header, and expected never to appear in a status message.
constexpr const char* kKey = "tvx_SECRET_123";

// A single bad field anywhere rejects the whole answer instead of dropping one capture. Bad fields
// include a string or fractional prompt_tokens, a numeric provider, an object dlp_findings, a
// non-object element, and a missing, null or non-array captures. Nulls in optional fields, unknown
// keys such as extra, and 12.0 as an integer are all accepted.
TEST(CapturesResponse, WhatDecodesAndWhatFailsTheWholeAnswer) {
    const struct {
        std::string body;
        std::optional<std::size_t> captures;  // nothing: the answer fails
    } cases[] = {
        {R"({"captures":[]})", 0},
        {R"({"captures":[{}],"count":1})", 1},
        {R"({"captures":[{"response_body":{"text":"hi"}},{"response_body":"t"},{"response_body":null}]})", 3},
        {R"({"captures":[{"model":null,"dlp_findings":[{}],"prompt_tokens":12.0,"extra":[1]}],"count":null})", 1},
        {R"({"count":3})", std::nullopt},
        {R"({"captures":null})", std::nullopt},
        {R"({"captures":{}})", std::nullopt},
        {R"({"captures":[{"prompt_tokens":"12"}]})", std::nullopt},
        {R"({"captures":[{"prompt_tokens":12.5}]})", std::nullopt},
        {R"({"captures":[{"provider":7}]})", std::nullopt},
        {R"({"captures":[{"dlp_findings":{"type":"email"}}]})", std::nullopt},
        {R"({"captures":[{"dlp_findings":[{"count":"1"}]}]})", std::nullopt},
        {R"({"captures":[1]})", std::nullopt},
        {R"({"captures":[],"count":"3"})", std::nullopt},
        {"[]", std::nullopt},
        {"<html>oops</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto decoded = CapturesResponse::decode(c.body);
        // ASSERT stops the case here, so *c.captures below is never read when it is nullopt.
        ASSERT_EQ(decoded.has_value(), c.captures.has_value());
        if (decoded) {
            EXPECT_EQ(decoded->captures.size(), *c.captures);
        }
    }
}

// Wraps one capture object in a captures array, so each row case needs only the capture's own
// JSON. A decode failure is reported, but an empty row is returned so the remaining cases still
// run.
CaptureRow rowOf(const std::string& capture, platform::Clock& clock) {
    const auto decoded = CapturesResponse::decode(R"({"captures":[)" + capture + "]}");
    EXPECT_TRUE(decoded) << capture;
    return decoded ? CaptureRow::from(decoded->captures.at(0), clock) : CaptureRow{};
}

TEST(CaptureRow, Columns) {
    // Row construction formats times in the local zone, so the zone is pinned even though these
    // cases only check other columns.
    const testing::ScopedTimeZone utc("UTC");
    platform::ManualClock clock(kNow);
    const struct {
        std::string capture;
        std::string tokens;
        std::string findings;
    } figures[] = {
        {R"({"prompt_tokens":12,"completion_tokens":34})", "12→34 tok", ""},
        {R"({"prompt_tokens":12})", "12 tok", ""},
        {R"({"completion_tokens":34})", "", ""},
        {R"({"dlp_findings":[{"type":"email","count":1},{"type":"key","count":2}]})", "", "3 hits"},
        {R"({"dlp_findings":[{"type":"email","count":1}]})", "", "1 hit"},
        {R"({"dlp_findings":[{"type":"email"},{"type":"key"}]})", "", ""},
        {R"({"dlp_findings":[{"count":9223372036854775807},{"count":5}]})", "", "9223372036854775807 hits"},
    };
    // Tokens show only when prompt_tokens is present: 12 alone gives "12 tok", and completion
    // alone gives nothing. Finding counts are summed, 1+2 gives "3 hits", and a single 1 gives the
    // singular "1 hit". Findings without counts show nothing. The largest int64 plus 5 stays at
    // the largest value instead of wrapping.
    for (const auto& c : figures) {
        SCOPED_TRACE(c.capture);
        const CaptureRow row = rowOf(c.capture, clock);
        EXPECT_EQ(row.tokensSummary, c.tokens);
        EXPECT_EQ(row.findingsSummary, c.findings);
    }

    const struct {
        std::string tier;
        std::string shown;
        CaptureColour fg;
        CaptureColour bg;
    } tiers[] = {
        {R"("redacted")", "REDACTED", CaptureColour::amber, CaptureColour::amberBackground},
        {R"("full")", "FULL", CaptureColour::mint, CaptureColour::mintBackground},
        {R"("Redacted")", "REDACTED", CaptureColour::dim, CaptureColour::dark},
        {R"("metadata")", "METADATA", CaptureColour::dim, CaptureColour::dark},
        {"null", "", CaptureColour::dim, CaptureColour::dark},
    };
    // Tier matching is case-sensitive: "Redacted" is still uppercased for display but gets the
    // dim/dark colours. Only exact "redacted" and "full" get the amber and mint pairs, and a null
    // tier shows an empty label.
    for (const auto& c : tiers) {
        SCOPED_TRACE(c.tier);
        const CaptureRow row = rowOf(R"({"capture_tier":)" + c.tier + "}", clock);
        EXPECT_EQ(row.captureTier, c.shown);
        EXPECT_EQ(row.tierFg, c.fg);
        EXPECT_EQ(row.tierBg, c.bg);
    }

    // The provider is uppercased but the method is kept as given. Host and path are each wrapped
    // in U+2068/U+2069 isolates, so bidirectional text in one field cannot reorder the other. The
    // subtitle joins the non-empty model, hostname and process name with " · ".
    const CaptureRow full = rowOf(R"({"provider":"anthropic","method":"get","host":"api.example","path":"/v1/x",
        "model":"m-1","hostname":"mac-1","process_name":"Cursor Helper"})",
                                  clock);
    EXPECT_EQ(full.providerUpper, "ANTHROPIC");
    EXPECT_EQ(full.method, "get");
    EXPECT_EQ(full.hostPath, "\u2068api.example\u2069\u2068/v1/x\u2069");
    EXPECT_EQ(full.subtitleLine, "\u2068m-1\u2069  ·  \u2068mac-1\u2069  ·  \u2068Cursor Helper\u2069");
    // Empty fields fall back: the provider shows "—" and the method "POST". Empty fields drop out
    // of the subtitle, and a lone remaining field is shown bare, without isolates.
    const CaptureRow bare = rowOf(R"({"provider":"","method":"","model":"","process_name":"p"})", clock);
    EXPECT_EQ(bare.providerUpper, "—");
    EXPECT_EQ(bare.method, "POST");
    EXPECT_EQ(bare.hostPath, "");
    EXPECT_EQ(bare.subtitleLine, "p");
    // Uppercasing is Unicode-aware, so ß expands to SS.
    EXPECT_EQ(rowOf(R"({"provider":"straße"})", clock).providerUpper, "STRASSE");
    // Neither capture has an id field, yet the two rows still get distinct ids.
    EXPECT_NE(full.id, bare.id);
}

// Times show in the local zone, whatever zone the machine runs in: 05:06:07 UTC is the evening
// before in Los Angeles and half past ten in Kolkata.
TEST(CaptureRow, TimesInAnyFractionAndZoneShowInTheLocalZone) {
    platform::ManualClock clock(kNow);
    const struct {
        const char* zone;
        std::string capture;  // 05:06:07 UTC
        std::string now;      // 09:00:00 UTC
    } zones[] = {
        {"UTC", "05:06:07", "09:00:00"},
        {"America/Los_Angeles", "21:06:07", "01:00:00"},
        {"Asia/Kolkata", "10:36:07", "14:30:00"},
    };
    // Accepted forms use a 'T' separator, a Z or ±HH:MM zone, and any number of fraction digits,
    // which are dropped, so .999999 still shows :07. Both offsets resolve to 05:06:07 UTC:
    // 07:06:07.5+02:00 and 01:36:07-03:30. A space separator, a missing zone, an empty fraction,
    // an impossible day and an offset without a colon are all rejected.
    const struct {
        std::string occurredAt;
        bool parsed;  // else the current time shows
    } cases[] = {
        {"2026-12-14T05:06:07Z", true},
        {"2026-12-14T05:06:07.12Z", true},
        {"2026-12-14T05:06:07.089Z", true},
        {"2026-12-14T05:06:07.999999Z", true},
        {"2026-12-14T07:06:07.5+02:00", true},
        {"2026-12-14T01:36:07-03:30", true},
        {"2026-12-14 05:06:07Z", false},
        {"2026-12-14T05:06:07", false},
        {"2026-12-14T05:06:07.Z", false},
        {"2026-02-30T05:06:07Z", false},
        {"2026-12-14T05:06:07+0200", false},
        {"yesterday", false},
        {"", false},
    };
    for (const auto& zone : zones) {
        SCOPED_TRACE(zone.zone);
        const testing::ScopedTimeZone local(zone.zone);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.occurredAt);
            EXPECT_EQ(rowOf(R"({"occurred_at":")" + c.occurredAt + R"("})", clock).timeShort,
                      c.parsed ? zone.capture : zone.now);
        }
        // A capture with no occurred_at at all also falls back to the clock's time.
        EXPECT_EQ(rowOf("{}", clock).timeShort, zone.now);
    }
}

// The loader over the real HTTP client against a control plane on loopback, its main queue on
// virtual time.
class CapturesLoading : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the plane exists before the body reads its
    // baseUrl. ScopedMainRunLoop makes this virtual-time loop the main queue that the loader posts
    // to.
    CapturesLoading() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop), http(transport, 2) {
        credentials = {kKey, plane.baseUrl()};
    }

    // The lambdas capture this, so a test can change credentials or uuid between refreshes and the
    // loader reads the new values on its next fetch.
    std::unique_ptr<CapturesLoader> loader(std::chrono::milliseconds timeout = 20s) {
        CapturesSources sources;
        sources.hardwareUUID = [this] { return uuid; };
        sources.http = &http;
        sources.clock = &clock;
        sources.timeout = timeout;
        return std::make_unique<CapturesLoader>([this] { return credentials; }, sources);
    }
    // Runs the main queue until the request in flight has published.
    void settle(CapturesLoader& l) {
        // The 10 s bound makes a hung request fail the test instead of blocking it.
        ASSERT_TRUE(loop.runUntil([&] { return !l.fetching; }, 10s));
    }
    // Replaces any earlier route for kPath, so the latest answer call decides what the next
    // request gets.
    void answer(int status, const std::string& body, int delayMs = 0) {
        plane.route(kPath, reply(status, body, delayMs));
    }
    // The exact URL that HTTP error statuses are expected to name, including the fixed limit of
    // 50.
    std::string requestUrl() const { return plane.baseUrl() + kPath + "?hardware_uuid=" + uuid + "&limit=50"; }

    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    testing::FixtureControlPlane plane;
    platform::CurlHttpTransport transport;
    platform::AsyncHttpClient http;
    platform::ManualClock clock{kNow};
    CaptureCredentials credentials;
    std::string uuid = "0A1B2C3D-0000-4000-8000-00000000FA4E";
};

// Surrounding whitespace and extra trailing slashes are trimmed from the URL. An empty UUID is
// still sent as an empty value, and reserved characters are percent-encoded.
TEST_F(CapturesLoading, TheRequest) {
    answer(200, R"({"captures":[]})");
    const struct {
        std::string url;
        std::string uuid;
        std::string query;
    } cases[] = {
        {plane.baseUrl(), uuid, "hardware_uuid=" + uuid + "&limit=50"},
        {" \t" + plane.baseUrl() + "///  ", uuid, "hardware_uuid=" + uuid + "&limit=50"},
        {plane.baseUrl() + "/", "", "hardware_uuid=&limit=50"},
        // Whatever the UUID holds stays one query value.
        {plane.baseUrl(), "a&limit=5000 b", "hardware_uuid=a%26limit%3D5000%20b&limit=50"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Recorded requests are cleared so each case counts only its own request.
        plane.clear();
        credentials.apiUrl = c.url;
        uuid = c.uuid;
        auto l = loader();
        l->refresh();
        settle(*l);
        const auto requests = plane.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].path, kPath);
        EXPECT_EQ(requests[0].query, c.query);
        EXPECT_EQ(requests[0].header("X-Tvx-Key"), kKey);
        EXPECT_TRUE(requests[0].body.empty());
        EXPECT_EQ(l->status, Status::empty());
    }
}

// Only 200 is accepted, so 201 is an error too. Error statuses ignore the body and name the status
// and the full request URL. Every failure, including an unparsable 200 body, leaves no rows.
TEST_F(CapturesLoading, TheAnswers) {
    const struct {
        int status;
        std::string body;
        Status expected;
        std::size_t rows;
    } cases[] = {
        {200, R"({"captures":[]})", Status::empty(), 0},
        {200, R"({"captures":[{"provider":"openai"},{"response_body":{"text":"x"}},{"response_body":null}]})",
         Status::ofCount(3), 3},
        {200, R"({"count":2})", Status::ofError(kUnparsableCapturesText), 0},
        {200, R"({"captures":[{"prompt_tokens":"12"}]})", Status::ofError(kUnparsableCapturesText), 0},
        {200, "not json", Status::ofError(kUnparsableCapturesText), 0},
        {200, "", Status::ofError(kUnparsableCapturesText), 0},
        {401, R"({"detail":"bad key"})", Status::ofError("HTTP 401 from " + requestUrl()), 0},
        {201, R"({"captures":[]})", Status::ofError("HTTP 201 from " + requestUrl()), 0},
    };
    auto l = loader();
    // Before any fetch the status is loading, not empty.
    EXPECT_EQ(l->status, Status::loading());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Rows of a good answer first, so a failure is seen emptying them.
        answer(200, R"({"captures":[{}]})");
        l->refresh();
        settle(*l);
        ASSERT_EQ(l->rows.size(), 1u);
        answer(c.status, c.body);
        l->refresh();
        settle(*l);
        EXPECT_EQ(l->status, c.expected);
        EXPECT_EQ(l->rows.size(), c.rows);
    }
    // A server that is gone: the transport's error, and no rows.
    credentials.apiUrl = "http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort());
    l->refresh();
    settle(*l);
    EXPECT_EQ(l->status.kind, Status::Kind::error);
    EXPECT_FALSE(l->status.message.empty());
    EXPECT_TRUE(l->rows.empty());
}

// With no key, start reports the error synchronously, publishes changed once and sends nothing. A
// URL without a key still counts as no credentials. Timer ticks re-read the credentials, so
// signing in is picked up within 10 s of virtual time.
TEST_F(CapturesLoading, WithoutCredentialsThenSignedInTheNextTickFetches) {
    credentials = {};
    auto l = loader();
    int changes = 0;
    const auto token = l->changed.subscribe([&] { ++changes; });
    l->start();
    EXPECT_EQ(l->status, Status::ofError(kNoCredentialsText));
    EXPECT_TRUE(l->rows.empty());
    EXPECT_FALSE(l->fetching);
    EXPECT_EQ(changes, 1);
    credentials = {"", plane.baseUrl()};
    loop.runFor(10s);
    EXPECT_EQ(l->status, Status::ofError(kNoCredentialsText));
    EXPECT_TRUE(plane.requests().empty());

    answer(200, R"({"captures":[{},{}]})");
    credentials = {kKey, plane.baseUrl()};
    loop.runFor(10s);
    settle(*l);
    EXPECT_EQ(plane.requests().size(), 1u);
    EXPECT_EQ(l->status, Status::ofCount(2));

    // Once the window stops the timer nothing more is asked.
    stopTimer(l->timer);
    loop.runFor(60s);
    EXPECT_EQ(plane.requests().size(), 1u);
}

// Unsupported schemes and unparsable URLs are rejected before any request: fetching stays false,
// the rows from the last good answer stay, and the message names the URL with the trailing slash
// removed.
TEST_F(CapturesLoading, ABadUrlKeepsTheRowsAndNeverReachesAnotherScheme) {
    answer(200, R"({"captures":[{},{}]})");
    auto l = loader();
    l->refresh();
    settle(*l);
    ASSERT_EQ(l->rows.size(), 2u);
    for (const std::string url : {"ftp://127.0.0.1/x", "file:///etc", "not a url", "http://a b.example", "https:"}) {
        SCOPED_TRACE(url);
        credentials.apiUrl = url + "/";
        l->refresh();
        EXPECT_FALSE(l->fetching);
        EXPECT_EQ(l->status, Status::ofError("Bad api_url: " + url));
        EXPECT_EQ(l->rows.size(), 2u);
    }
    EXPECT_EQ(plane.requests().size(), 1u);
}

TEST_F(CapturesLoading, TheKeyStaysWithItsOriginAndOffTheScreen) {
    // A redirect to another origin is not followed: the key never reaches it.
    testing::FixtureControlPlane other;
    other.route(kPath, reply(200, R"({"captures":[]})"));
    testing::FixtureReply moved = reply(302, "");
    moved.headers.emplace("Location", other.baseUrl() + kPath);
    plane.route(kPath, moved);
    auto l = loader();
    l->refresh();
    settle(*l);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(l->status, Status::ofError("HTTP 302 from " + requestUrl()));

    // A URL that happens to hold the key shows "***" in its place.
    credentials.apiUrl = plane.baseUrl() + "/" + kKey;
    l->refresh();
    settle(*l);
    EXPECT_EQ(l->status.kind, Status::Kind::error);
    EXPECT_EQ(l->status.message.find(kKey), std::string::npos) << l->status.message;
    EXPECT_NE(l->status.message.find("/***/api/"), std::string::npos) << l->status.message;
    // Masking also applies to the Bad api_url message; no settle is needed because that rejection
    // is synchronous.
    credentials.apiUrl = "ftp://" + std::string(kKey);
    l->refresh();
    EXPECT_EQ(l->status, Status::ofError("Bad api_url: ftp://***"));
}

// The reply is delayed 4000 ms against a 300 ms time-out. HTTP runs in real time, not virtual
// time, so the steady clock proves the time-out ended the wait rather than the reply. Refreshes
// made while fetching are dropped, leaving one request.
TEST_F(CapturesLoading, ASilentServerTimesOutWithNoSecondRequestMeanwhile) {
    // The answer would come long after the 300 ms time-out, with room for a loaded machine between.
    answer(200, R"({"captures":[]})", 4000);
    auto l = loader(300ms);
    l->start();
    EXPECT_TRUE(l->fetching);
    // Ticks and presses while it waits are dropped.
    l->refresh();
    loop.runFor(10s);
    l->refresh();
    const auto started = std::chrono::steady_clock::now();
    settle(*l);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3000ms);
    EXPECT_EQ(l->status, Status::ofError(platform::kRequestTimedOutText));
    EXPECT_EQ(plane.requests().size(), 1u);
}

// Stopping the timer does not cancel a request already in flight. After the loader is destroyed,
// waitUntilIdle lets the request finish, and runFor(0ms) runs its queued hand-over, which must not
// reach the destroyed loader.
TEST_F(CapturesLoading, LeavingTheTabKeepsTheRequestInFlightAndALoaderGoneIsNotTouched) {
    answer(200, R"({"captures":[{}]})", 300);
    auto l = loader();
    l->start();
    stopTimer(l->timer);
    settle(*l);
    EXPECT_EQ(l->status, Status::ofCount(1)) << "the answer still arrives after the tab was left";

    l->refresh();
    EXPECT_TRUE(l->fetching);
    l.reset();
    http.waitUntilIdle();
    loop.runFor(0ms);  // the hand-over finds no loader and does nothing
}

}  // namespace
}  // namespace captures_loader_test
}  // namespace tervix::app
