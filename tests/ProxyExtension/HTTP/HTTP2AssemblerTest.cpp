/*
 * Drives HTTP2Assembler with hand-built HTTP/2 frame streams and checks which request/response
 * exchanges it reports through its callback. Table-driven scripts feed request bytes, response
 * bytes or a flush in order. A script can check the callback count after any step, and at the end
 * it compares the recorded exchanges and each direction's broken flag. Separate tests pin the
 * frame payload limit, the request body cap, the header block limit and the open-stream limit
 * through feedRequest, feedResponse and the buffered, broken and open-stream queries.
 */
#include "ProxyExtension/HTTP/HTTP2Assembler.h"

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"

#include "tests/ProxyExtension/H2Frames.h"
#include "tests/ProxyExtension/HexFixtures.h"

namespace tervix {
namespace http2_assembler_test {
namespace {

using namespace testing::h2;

// One reported exchange reduced to comparable values. The request body is kept only as its size,
// and since kAnswer yields "ok" the response text is the extracted answer, not the raw DATA bytes.
struct Seen {
    std::string method;
    std::string path;
    size_t requestBytes;
    std::string text;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen in EXPECT_EQ failure messages; the text is quoted so an empty answer
// shows as ''.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << s.method << " " << s.path << " " << s.requestBytes << " '" << s.text << "'";
}

// A flush step calls flushPending and ignores its bytes.
enum class Dir { req, resp, flush };

// callbacksAfter is compared with all callbacks since the script began, not only those caused by
// this step.
struct Step {
    Dir dir;
    std::string bytes;
    int callbacksAfter = -1;  // checked when not -1
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<Seen> expected;
    // Expected broken flags after the last step; most scripts leave both false.
    bool reqBroken = false;
    bool respBroken = false;
};

// Taken from HTTP2Assembler::preface(), so the fixtures use exactly the bytes the assembler
// checks.
const std::string kPreface(HTTP2Assembler::preface());
// Every script that finishes a response through answer() expects the text "ok" taken from this
// body.
const std::string kAnswer = R"({"completion":"ok"})";

// Request HEADERS in one frame with END_HEADERS. Unless extraFlags adds END_STREAM the request
// stays open, so later DATA still belongs to it.
std::string headers(std::uint32_t stream, std::string_view path, std::uint8_t extraFlags = 0) {
    return frame(kHeaders, kEndHeaders | extraFlags, stream, requestBlock("POST", path));
}
// DATA ends its stream by default; pass 0 as flags to keep the stream open.
std::string data(std::uint32_t stream, std::string_view body, std::uint8_t flags = kEndStream) {
    return frame(kData, flags, stream, body);
}
// Response on a stream: a HEADERS frame with a one-byte header block, then kAnswer as DATA with
// END_STREAM, which ends the response direction.
std::string answer(std::uint32_t stream) {
    return frame(kHeaders, kEndHeaders, stream, "\x88") + data(stream, kAnswer);
}
// Complete request: open HEADERS followed by the body as the ending DATA frame.
std::string post(std::uint32_t stream, std::string_view path, std::string_view body) {
    return headers(stream, path) + data(stream, body);
}
// Payload of a PADDED frame: the pad length byte, the payload, then that many zero bytes. For
// example padded("kept", 3) is 1 + 4 + 3 = 8 bytes.
std::string padded(std::string_view payload, std::uint8_t padLength) {
    return std::string(1, static_cast<char>(padLength)) + std::string(payload) + std::string(padLength, '\0');
}

// Each script gets a fresh assembler, so no state carries over between scripts; SCOPED_TRACE tags
// every failure with the script name.
void run(const Script& script) {
    SCOPED_TRACE(script.name);
    std::vector<Seen> seen;
    // Records exchanges as they are reported, so seen keeps the emission order.
    HTTP2Assembler assembler([&](const HTTPExchange& t) {
        seen.push_back({t.method, t.path, t.requestBody.size(), t.responseText});
    });
    for (size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        if (step.dir == Dir::req) assembler.feedRequest(step.bytes);
        if (step.dir == Dir::resp) assembler.feedResponse(step.bytes);
        if (step.dir == Dir::flush) assembler.flushPending();
        // A negative callbacksAfter skips the check for this step.
        if (step.callbacksAfter >= 0) {
            EXPECT_EQ(seen.size(), static_cast<size_t>(step.callbacksAfter)) << "step " << i;
        }
    }
    // Checked after all steps, so exchanges that are reported too late, such as on a final flush,
    // also fail the script.
    EXPECT_EQ(seen, script.expected);
    EXPECT_EQ(assembler.reqBroken(), script.reqBroken);
    EXPECT_EQ(assembler.respBroken(), script.respBroken);
}

// looksLikeH2 accepts any input whose bytes all agree with the preface so far, so "P" alone
// qualifies and so does the preface followed by more bytes.
TEST(HTTP2Assembler, PrefaceTest) {
    EXPECT_TRUE(HTTP2Assembler::looksLikeH2("P"));
    EXPECT_TRUE(HTTP2Assembler::looksLikeH2(kPreface));
    EXPECT_TRUE(HTTP2Assembler::looksLikeH2(kPreface + "\x00\x00"));
    // An HTTP/1.1 request line shares only the first byte, and empty input is not taken as HTTP/2.
    EXPECT_FALSE(HTTP2Assembler::looksLikeH2("POST / HTTP/1.1\r\n"));
    EXPECT_FALSE(HTTP2Assembler::looksLikeH2(""));
}

TEST(HTTP2Assembler, FrameScripts) {
    // 15 bytes, the requestBytes value expected for every plain POST of it.
    const std::string body = R"({"prompt":"hi"})";
    const Seen one{"POST", "/v1/messages", body.size(), "ok"};
    // An empty SETTINGS frame on stream 0 placed between the preface and stream 1 must not disturb
    // parsing.
    const std::string emptySettings = frame(kSettings, 0, 0, "");
    // A preface split after 10 bytes still parses. A wrong last preface byte breaks the request
    // direction, so nothing is reported, and GET never yields an exchange. An exchange is reported
    // once both directions of its stream have ended, in the order that each stream's second
    // direction ends, whichever side that is. A flush reports an ended request with its response
    // so far ("part", joined from two DATA frames). It drops stream 3, whose request never ended,
    // and stream 1's later DATA gives no second exchange.
    const std::vector<Script> scripts = {
        {"split preface",
         {{Dir::req, kPreface.substr(0, 10)},
          {Dir::req, kPreface.substr(10) + emptySettings + post(1, "/v1/messages", body)},
          {Dir::resp, answer(1)}},
         {one}},
        {"one wrong preface byte",
         {{Dir::req, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r" + post(1, "/v1/messages", body)}, {Dir::resp, answer(1)}},
         {},
         true},
        {"GET gives no transaction",
         {{Dir::req, kPreface + frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "/"))},
          {Dir::resp, answer(1)},
          {Dir::flush, ""}},
         {}},
        {"HEADERS and CONTINUATION, one callback after the last response frame",
         {{Dir::req, kPreface + frame(kHeaders, 0, 1, requestBlock("PUT", "/v1/x").substr(0, 4)) +
                         frame(kContinuation, kEndStream | kEndHeaders, 1, requestBlock("PUT", "/v1/x").substr(4)) +
                         data(1, body)},
          {Dir::resp, frame(kHeaders, kEndHeaders, 1, "\x88"), 0},
          {Dir::resp, data(1, kAnswer), 1},
          {Dir::flush, "", 1}},
         {{"PUT", "/v1/x", body.size(), "ok"}}},
        {"interleaved streams follow the end of each stream's second direction",
         {{Dir::req, kPreface + headers(1, "/one") + headers(3, "/three") + data(3, "33") + data(1, "1")},
          {Dir::resp, answer(1), 1},
          {Dir::resp, answer(3), 2}},
         {{"POST", "/one", 1, "ok"}, {"POST", "/three", 2, "ok"}}},
        {"response ending first emits at the end of the request",
         {{Dir::req, kPreface + headers(1, "/a") + data(1, "x", 0)},
          {Dir::resp, answer(1), 0},
          {Dir::req, data(1, "y"), 1}},
         {{"POST", "/a", 2, "ok"}}},
        {"flush emits an unfinished response and drops an unfinished request",
         {{Dir::req, kPreface + post(1, "/done", body) + headers(3, "/open") + data(3, "partial", 0)},
          {Dir::resp, frame(kHeaders, kEndHeaders, 1, "\x88") + data(1, R"({"completion":"pa)", 0) +
                          data(1, R"(rt"})", 0) + answer(3).substr(0, 20)},
          {Dir::flush, "", 1},
          {Dir::resp, data(1, "more"), 1},
          {Dir::flush, "", 1}},
         {{"POST", "/done", body.size(), "part"}}},
        {"HPACK failure keeps POST and an empty path",
         {{Dir::req, kPreface + frame(kHeaders, kEndHeaders, 1, "\x40\x01\x61\x01\x62\x20\xbe") + data(1, "b")},
          {Dir::resp, answer(1)}},
         {{"POST", "", 1, "ok"}}},
        {"malformed padding on HEADERS breaks the request direction",
         {{Dir::req, kPreface + frame(kHeaders, kEndHeaders | kPadded, 1, "\x05xxxx") + post(3, "/later", body)},
          {Dir::resp, answer(3)},
          {Dir::flush, ""}},
         {},
         true},
        {"priority fields longer than HEADERS break the request direction",
         {{Dir::req, kPreface + frame(kHeaders, kEndHeaders | kPriorityFlag, 1, "\x00\x00") + post(3, "/l", body)}},
         {},
         true},
        {"malformed padding on DATA drops only that payload",
         {{Dir::req, kPreface + headers(1, "/p") + frame(kData, kPadded, 1, "\x09short") +
                         frame(kData, kPadded, 1, "") + frame(kData, kPadded | kEndStream, 1, padded("kept", 3))},
          {Dir::resp, frame(kHeaders, kEndHeaders, 1, "\x88") + frame(kData, kPadded, 1, "\x50zz") +
                          frame(kData, kPadded | kEndStream, 1, padded(kAnswer, 200))}},
         {{"POST", "/p", 4, "ok"}}},
        {"padding and priority on HEADERS are removed",
         {{Dir::req, kPreface + frame(kPriority, 0, 1, std::string(5, '\0')) +
                         frame(kHeaders, kEndHeaders | kPadded | kPriorityFlag, 1,
                               padded(std::string(5, '\x01') + requestBlock("POST", "/pp"), 7)) +
                         data(1, "x")},
          {Dir::resp, answer(1)}},
         {{"POST", "/pp", 1, "ok"}}},
        {"END_STREAM bit on SETTINGS and PING is their ACK",
         {{Dir::req, kPreface + headers(1, "/s") + data(1, "x", 0) + frame(kSettings, kAck, 1, "") +
                         frame(kPing, kAck, 1, std::string(8, '\0'))},
          {Dir::resp, frame(kSettings, kAck, 1, "") + answer(1) + frame(kPing, kAck, 3, std::string(8, '\0'))},
          {Dir::flush, "", 0}},
         {}},
        {"RST_STREAM on a GET forgets its record",
         {{Dir::req, kPreface + frame(kHeaders, kEndHeaders | kEndStream, 1, requestBlock("GET", "/")), -1},
          {Dir::resp, frame(kHeaders, kEndHeaders, 1, "\x88") + data(1, "partial", 0)},
          {Dir::req, frame(kRstStream, 0, 1, std::string("\x00\x00\x00\x08", 4)), 0},
          {Dir::flush, "", 0}},
         {}},
        {"RST_STREAM from the server finishes an ended request with the answer so far",
         {{Dir::req, kPreface + post(1, "/reset", body)},
          {Dir::resp, frame(kHeaders, kEndHeaders, 1, "\x88") + data(1, R"({"completion":"cut"})", 0), 0},
          {Dir::resp, frame(kRstStream, 0, 1, std::string("\x00\x00\x00\x02", 4)), 1},
          {Dir::resp, data(1, "late"), 1},
          {Dir::flush, "", 1}},
         {{"POST", "/reset", body.size(), "cut"}}},
        {"RST_STREAM from the client drops a request that never ended",
         {{Dir::req, kPreface + headers(1, "/upload") + data(1, "half", 0) +
                         frame(kRstStream, 0, 1, std::string("\x00\x00\x00\x08", 4)) + post(3, "/next", body)},
          {Dir::resp, answer(1) + answer(3)},
          {Dir::flush, ""}},
         {{"POST", "/next", body.size(), "ok"}}},
        {"a later frame on a finished stream starts a fresh record",
         {{Dir::req, kPreface + post(1, "/first", body)},
          {Dir::resp, answer(1), 1},
          {Dir::req, data(1, "again")},
          {Dir::resp, data(1, kAnswer), 2}},
         {{"POST", "/first", body.size(), "ok"}, {"POST", "", 5, "ok"}}},
    };
    // Scripts run in table order. The rest of the table covers the following. An undecodable
    // header block still gives POST with an empty path. A HEADERS pad length of 5 with only 4
    // bytes after it, or the priority flag on a 2-byte payload, breaks the request direction,
    // while bad DATA padding drops only that frame. SETTINGS and PING ACK flags do not end stream
    // 1. RST_STREAM reports an ended request with the answer so far but drops an open one. A frame
    // on a finished stream starts a record with an empty path.
    for (const auto& script : scripts)
        run(script);
}

TEST(HTTP2Assembler, FramePayloadLimitIsPerDirection) {
    constexpr size_t kLimit = 4'194'304;  // 4 MiB: a frame of exactly this size is waited for
    HTTP2Assembler assembler(nullptr);
    // Only a frame header declaring exactly kLimit bytes is sent; that length is accepted and its
    // payload is waited for.
    assembler.feedRequest(kPreface + frame(kData, 0, 1, "", kLimit));
    // One byte over the limit on the response side breaks that direction at once and leaves the
    // request side as it was.
    assembler.feedResponse(frame(kData, 0, 1, "", kLimit + 1));
    EXPECT_FALSE(assembler.reqBroken());
    EXPECT_EQ(assembler.bufferedRequestBytes(), 9u);  // waiting for the payload
    EXPECT_TRUE(assembler.respBroken());
    assembler.feedResponse(answer(1));
    EXPECT_EQ(assembler.bufferedResponseBytes(), 0u);  // a broken direction keeps nothing

    // kLimit bytes complete the waiting request frame; the next header, declaring kLimit + 1, then
    // breaks the request direction too.
    assembler.feedRequest(std::string(kLimit, 'b') + frame(kData, 0, 1, "", kLimit + 1));
    EXPECT_TRUE(assembler.reqBroken());
}

TEST(HTTP2Assembler, BodiesStopGrowingAtTheCap) {
    struct Case {
        size_t frameSize;
        size_t frames;
        size_t expected;
    };
    // Whole DATA frames are appended while the body is below 4 MiB, and the frame that crosses the
    // cap is kept entire. 256 × 16384 lands exactly on 4,194,304. 419 × 10000 = 4,190,000 is still
    // below the cap, so the 420th frame takes the body to 4,200,000.
    for (const Case c : {Case{16384, 300, 4194304}, Case{10000, 450, 4200000}}) {
        size_t requestBytes = 0;
        HTTP2Assembler assembler([&](const HTTPExchange& t) { requestBytes = t.requestBody.size(); });
        const std::string piece = data(1, std::string(c.frameSize, 'r'), 0);
        std::string stream = kPreface + headers(1, "/big");
        for (size_t i = 0; i < c.frames; ++i)
            stream += piece;
        // A final empty DATA frame with END_STREAM ends the request, so the answer that follows
        // triggers the callback.
        assembler.feedRequest(stream + data(1, ""));
        assembler.feedResponse(answer(1));
        EXPECT_EQ(requestBytes, c.expected) << c.frameSize;
    }
}

TEST(HTTP2Assembler, HeaderFragmentsOverTheLimitBreakTheRequestDirection) {
    HTTP2Assembler assembler(nullptr);
    const std::string fragment(16384, 'h');
    std::string stream = kPreface + frame(kHeaders, 0, 1, fragment);
    // CONTINUATION frames without END_HEADERS are added after the HEADERS fragment until the
    // joined fragments pass kMaxHeaderBlock, by at most one fragment.
    for (size_t total = fragment.size(); total <= HTTP2Assembler::kMaxHeaderBlock; total += fragment.size())
        stream += frame(kContinuation, 0, 1, fragment);
    assembler.feedRequest(stream);
    EXPECT_TRUE(assembler.reqBroken());
    // The request-side limit leaves the response direction unbroken.
    EXPECT_FALSE(assembler.respBroken());

    // Unfinished blocks left on many streams count together.
    HTTP2Assembler spread(nullptr);
    std::string streams = kPreface;
    // 17 streams (1 to 33), each holding one unfinished 16384-byte fragment, make 278,528 bytes in
    // all.
    for (std::uint32_t id = 1; id <= 2 * 17; id += 2)
        streams += frame(kHeaders, 0, id, fragment);
    spread.feedRequest(streams);
    EXPECT_TRUE(spread.reqBroken());
}

TEST(HTTP2Assembler, OpenStreamLimitEvictsTheOldestStreamAndParsingGoesOn) {
    // Captures log output so the limit message can be counted; the sink is reset to nullptr before
    // the next assembler is built.
    auto logs = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(logs);
    std::vector<Seen> seen;
    // The second argument is the host name that appears in the limit log message.
    HTTP2Assembler assembler(
        [&](const HTTPExchange& t) {
            seen.push_back({t.method, t.path, t.requestBody.size(), t.responseText});
        },
        "api.example.test");
    // Stream 1's request ended but its answer never comes; 3 to 511 never end at all.
    std::string open = kPreface + post(1, "/oldest", "body");
    // Streams 3 to 511 in steps of 2 are 255 streams, each with an open DATA frame; together with
    // stream 1 they make 256.
    for (std::uint32_t id = 3; id < 2 * 256; id += 2)
        open += data(id, "x", 0);
    assembler.feedRequest(open);
    EXPECT_EQ(assembler.openStreams(), 256u);
    EXPECT_TRUE(seen.empty());

    // Each new stream beyond 256 evicts the oldest. 513 evicts stream 1, which is reported with an
    // empty answer because its request had ended. 515 evicts stream 3, which is dropped.
    assembler.feedRequest(post(513, "/v1/messages", "prompt") + post(515, "/v1/more", "prompt"));
    assembler.feedResponse(answer(513) + answer(515));
    EXPECT_FALSE(assembler.reqBroken());
    EXPECT_FALSE(assembler.respBroken());
    // Still 256 after both evictions, then minus 513 and 515 once their answers finish them.
    EXPECT_EQ(assembler.openStreams(), 254u);
    // The evicted stream 1 is finished with what was seen; 3 and 5 had no request end.
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {"POST", "/oldest", 4, ""}, {"POST", "/v1/messages", 6, "ok"}, {"POST", "/v1/more", 6, "ok"}}));
    // The two evictions log the message only once.
    EXPECT_EQ(logs->count("http/2 open-stream limit reached for api.example.test"), 1u);
    platform::setLogSink(nullptr);

    HTTP2Assembler response(nullptr);
    std::string frames;
    // 300 response-side streams also pass the limit, but eviction holds the count at 256 without
    // breaking the direction.
    for (std::uint32_t id = 1; id < 2 * 300; id += 2)
        frames += data(id, "x", 0);
    response.feedResponse(frames);
    EXPECT_FALSE(response.respBroken());
    EXPECT_EQ(response.openStreams(), 256u);
}

}  // namespace
}  // namespace http2_assembler_test
}  // namespace tervix
