#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Network/AsyncSocket.h"
#include "ProxyExtension/HTTP/HTTP1Reader.h"

namespace tervix {
namespace http1_reader_test {
namespace {

std::string rewritten(std::string delivery) {
    platform::Bytes bytes(delivery.begin(), delivery.end());
    HTTP1Reader::forceIdentityEncoding(bytes);
    return {bytes.begin(), bytes.end()};
}

TEST(HTTP1Reader, AcceptEncodingBecomesIdentityOnlyInARequestHead) {
    struct Case {
        const char* name;
        std::string delivery;
        std::string expected;
    };
    const std::string body = R"({"messages":[{"content":"Accept-Encoding: gzip, deflate, br\r\n"}]})";
    const Case cases[] = {
        {"three codings, name keeps its capitals, body unchanged",
         "POST /v1 HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n" + body,
         "POST /v1 HTTP/1.1\r\nHost: a\r\nAccept-Encoding: identity" + std::string(9, ' ') + "\r\n\r\n" + body},
        {"lower-case name, exactly nine bytes", "GET / HTTP/1.1\r\naccept-encoding:gzip,br,x\r\n\r\n",
         "GET / HTTP/1.1\r\naccept-encoding: identity\r\n\r\n"},
        {"eight bytes are one too few for \" identity\"", "GET / HTTP/1.1\r\naccept-encoding: gzip,br\r\n\r\n",
         "GET / HTTP/1.1\r\naccept-encoding: gzip,br\r\n\r\n"},
        {"a short value stays", "GET / HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n",
         "GET / HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n"},
        {"no line end after the value", "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br",
         "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate, br"},
        {"a head that goes on in the next delivery", "GET / HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\nHo",
         "GET / HTTP/1.1\r\nAccept-Encoding: identity     \r\nHo"},
        {"only in the body", "POST / HTTP/1.1\r\nHost: a\r\n\r\n" + body, "POST / HTTP/1.1\r\nHost: a\r\n\r\n" + body},
        {"a body delivery", body + "\r\n", body + "\r\n"},
        {"inside another header's value", "GET / HTTP/1.1\r\nX-Note: accept-encoding: gzip, deflate, br\r\n\r\n",
         "GET / HTTP/1.1\r\nX-Note: accept-encoding: gzip, deflate, br\r\n\r\n"},
        {"the HTTP/2 preface", "PRI * HTTP/2.0\r\naccept-encoding: gzip, deflate, br\r\n\r\n",
         "PRI * HTTP/2.0\r\naccept-encoding: gzip, deflate, br\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = rewritten(c.delivery);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(out.size(), c.delivery.size());
    }
}

TEST(HTTP1Reader, StreamCompleteLooksOnlyAtTheLastBytes) {
    const std::string filler(4000, 'x');
    struct Case {
        const char* name;
        std::string response;
        bool complete;
    };
    const std::string euro = "\xe2\x82\xac";
    const Case cases[] = {
        {"done marker at the end", filler + "data: [DONE]\n\n", true},
        {"message stop event", "event: message_stop\ndata: {}\n\n", true},
        {"message stop type", R"({"type":"message_stop"})", true},
        {"marker before the window", "data: [DONE]\n\n" + filler, false},
        // The window is the last 2,048 bytes: a marker that begins exactly there counts, one byte earlier not.
        {"marker first in the window", "data: [DONE]" + std::string(2048 - 12, 'x'), true},
        {"marker one byte before the window", "data: [DONE]" + std::string(2048 - 11, 'x'), false},
        {"no marker", filler, false},
        // The window starts inside a character: the ASCII marker is still seen.
        {"window cut in a character", euro + std::string(2045, 'x') + "data: [DONE]", true},
        {"not UTF-8 inside the window", "\xff" + std::string(10, 'x') + "data: [DONE]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HTTP1Reader::streamComplete(c.response), c.complete);
    }
}

TEST(HTTP1Reader, CaseInsensitiveIndexFoldsOnlyAsciiLetters) {
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("accept-encoding:", "x: 1\r\nACCEPT-Encoding: br"), 6u);
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("", "abc"), std::nullopt);
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("a-b", "A_B"), std::nullopt);
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("\xc3\xa9", "\xc3\x89"), std::nullopt);
}

// A reader whose exchanges land in `emitted`.
struct Reading {
    std::vector<HTTPExchange> emitted;
    HTTP1Reader reader{[this](const HTTPExchange& exchange) { emitted.push_back(exchange); }};
};

std::string post(const std::string& body, const std::string& path = "/v1/chat") {
    return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

const std::string kJsonAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
    R"({"choices":[{"message":{"content":"Hello"}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})";
const std::string kStreamedAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\ndata: [DONE]\n\n";

TEST(HTTP1Reader, EmitsAnExchangeAtItsStreamEndAtTheNextRequestWithABodyOrAtFlush) {
    Reading r;
    EXPECT_FALSE(r.reader.feedResponse("HTTP/1.1 200 OK\r\n\r\n"));  // nothing asked yet
    r.reader.feedRequest(post(R"({"model":"m1"})"));
    EXPECT_TRUE(r.reader.feedResponse(kJsonAnswer));
    // A GET and a request whose body is only blanks are relayed, not exchanges: the first
    // one stays pending and its answer is not cut short by theirs.
    r.reader.feedRequest("GET /v1/models HTTP/1.1\r\nHost: a\r\n\r\n");
    r.reader.feedRequest(post(" \r\n\t"));
    EXPECT_TRUE(r.emitted.empty());
    r.reader.feedRequest(post(R"({"model":"m2"})", "/v1/messages"));
    ASSERT_EQ(r.emitted.size(), 1u);
    EXPECT_EQ(r.emitted[0].method, "POST");
    EXPECT_EQ(r.emitted[0].path, "/v1/chat");
    EXPECT_EQ(r.emitted[0].requestBody, R"({"model":"m1"})");
    EXPECT_EQ(r.emitted[0].responseText, "Hello");
    EXPECT_EQ(r.emitted[0].promptTokens, 7);
    EXPECT_EQ(r.emitted[0].completionTokens, 2);
    // The end marker emits the second at once, within the same delivery.
    EXPECT_TRUE(r.reader.feedResponse(kStreamedAnswer));
    ASSERT_EQ(r.emitted.size(), 2u);
    EXPECT_EQ(r.emitted[1].path, "/v1/messages");
    EXPECT_EQ(r.emitted[1].responseText, "Hi");
    EXPECT_FALSE(r.reader.feedResponse("late"));
    // At close a pending exchange goes out with what it has, once.
    r.reader.feedRequest(post(R"({"model":"m3"})"));
    r.reader.flush();
    r.reader.flush();
    ASSERT_EQ(r.emitted.size(), 3u);
    EXPECT_EQ(r.emitted[2].requestBody, R"({"model":"m3"})");
    EXPECT_EQ(r.emitted[2].responseText, "");
}

TEST(HTTP1Reader, CompletesABodyByItsContentLengthUpToTheCap) {
    Reading r;
    const std::string body = R"({"model":"m1","n":12345})";
    const std::string whole = post(body);
    const size_t split = whole.size() - 10;
    r.reader.feedRequest(whole.substr(0, split));
    r.reader.feedRequest(whole.substr(split) + "POST / HTTP/1.1\r\n");  // bytes past the length are not its body
    r.reader.flush();
    ASSERT_EQ(r.emitted.size(), 1u);
    EXPECT_EQ(r.emitted[0].requestBody, body);

    // A declared length past the cap is recorded up to the cap, in full reads.
    const size_t declared = HTTP1Reader::kMaxRequestBody + 100000;
    r.reader.feedRequest("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n{");
    const std::string read(65536, 'q');
    for (size_t fed = 1; fed < declared; fed += read.size())
        r.reader.feedRequest(read);
    r.reader.flush();
    ASSERT_EQ(r.emitted.size(), 2u);
    EXPECT_EQ(r.emitted[1].path, "/big");
    EXPECT_EQ(r.emitted[1].requestBody.size(), HTTP1Reader::kMaxRequestBody);
}

TEST(HTTP1Reader, KeepsResponseBytesWhileAtMostTheLimitIsHeldAndDiscardEmitsNothing) {
    Reading r;
    r.reader.feedRequest(post(R"({"model":"m1"})"));
    EXPECT_TRUE(r.reader.feedResponse(std::string(HTTP1Reader::kResponseLimit, 'x')));
    EXPECT_TRUE(r.reader.feedResponse(std::string(65536, 'y')));  // held exactly the limit: one more read
    EXPECT_FALSE(r.reader.feedResponse("z"));
    r.reader.discard();
    r.reader.flush();
    EXPECT_TRUE(r.emitted.empty());
    EXPECT_FALSE(r.reader.feedResponse("after"));
}

}  // namespace
}  // namespace http1_reader_test
}  // namespace tervix
