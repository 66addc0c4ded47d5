/*
 * Checks three static helpers of HTTP1Reader. forceIdentityEncoding rewrites an Accept-Encoding
 * value in an HTTP/1 request head in place without changing the delivery's length. streamComplete
 * looks for an end-of-stream marker near the end of a response. caseInsensitiveIndex finds a
 * needle regardless of ASCII case.
 */
#include <gtest/gtest.h>

#include "Platform/Network/AsyncSocket.h"
#include "ProxyExtension/HTTP/HTTP1Reader.h"

namespace tervix {
namespace {

// Copies the text into platform::Bytes, rewrites it in place and copies it back, so any change in
// size would show.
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
    // The value runs from after the colon to the CRLF. It becomes " identity" padded with spaces
    // only if it has room for those 9 bytes. For example, " gzip, deflate, br" is 18 bytes and
    // becomes " identity" plus 9 spaces, "gzip,br,x" is exactly 9, and " gzip,br" is 8 and stays.
    // The header must start a line inside a request head, not in the body or an HTTP/2 preface. It
    // needs its CRLF, but the head may go on in a later delivery.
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
        // Every rewrite, applied or not, keeps the delivery's length.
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
    // "data: [DONE]" is 12 bytes, so 2036 filler bytes make a 2048-byte response with the marker
    // first in the window, and one more filler byte moves its start outside. A byte that is not
    // UTF-8 inside the window makes the check fail even with the marker present.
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
    // "x: 1\r\n" is 6 bytes, so the match starts at 6 although the case differs.
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("accept-encoding:", "x: 1\r\nACCEPT-Encoding: br"), 6u);
    // An empty needle matches nothing.
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("", "abc"), std::nullopt);
    // Only ASCII letters fold: '-' and '_' stay different, and two-byte accented letters do not
    // match across case.
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("a-b", "A_B"), std::nullopt);
    EXPECT_EQ(HTTP1Reader::caseInsensitiveIndex("\xc3\xa9", "\xc3\x89"), std::nullopt);
}

}  // namespace
}  // namespace tervix
