/*
 * Checks HTTPParse::request, which turns one delivered HTTP/1 request into method, path, body and
 * an optional Content-Length. It returns nothing when the head is incomplete or unusable. Also
 * checks headEnd, which finds where the head stops.
 */
#include "ProxyExtension/HTTP/HTTPParse.h"

#include <gtest/gtest.h>

namespace tervix::HTTPParse {
namespace {

// The request line needs at least a method and a path, separated by any run of blanks, and the
// version may be missing. The head must be valid UTF-8; the body may hold any bytes.
TEST(HTTPParse, RequestFromOneDelivery) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Request> expected;
    };
    // The body is everything after the head and is not cut to Content-Length, so a declared 12
    // still yields "abc". A length is kept only when all copies agree and it is a plain
    // non-negative number.
    const Case cases[] = {
        {"POST with a JSON body",
         "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n",
         Request{"POST", "/v1/chat/completions", "{\"a\":1}\n", 8}},
        {"GET without a body", "GET /models HTTP/1.1\r\nHost: a\r\n\r\n", Request{"GET", "/models", "", std::nullopt}},
        {"extra blanks in the request line", "POST   /p   HTTP/1.1\r\n\r\nx", Request{"POST", "/p", "x", std::nullopt}},
        {"version is not needed", "POST /p\r\n\r\n", Request{"POST", "/p", "", std::nullopt}},
        {"head not finished", "POST /p HTTP/1.1\r\nHost: a\r\n", std::nullopt},
        {"request line of one piece", "POST\r\n\r\nbody", std::nullopt},
        {"empty request line", "\r\n\r\n", std::nullopt},
        {"head that is not UTF-8", "POST /\xff HTTP/1.1\r\n\r\n", std::nullopt},
        {"body need not be UTF-8", "POST /p HTTP/1.1\r\n\r\n\xff\xfe", Request{"POST", "/p", "\xff\xfe", std::nullopt}},
        {"content length in any case, blanks around", "POST /p HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\nabc",
         Request{"POST", "/p", "abc", 12}},
        {"repeated equal lengths", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         Request{"POST", "/p", "abc", 3}},
        {"conflicting lengths count as none", "POST /p HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
         Request{"POST", "/p", "abc", std::nullopt}},
        {"a length that is not a number", "POST /p HTTP/1.1\r\nContent-Length: 3x\r\n\r\nabc",
         Request{"POST", "/p", "abc", std::nullopt}},
        {"a negative length", "POST /p HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc",
         Request{"POST", "/p", "abc", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request(c.bytes), c.expected);
    }
}

TEST(HTTPParse, HeadEndsAtTheFirstBlankLine) {
    // 14 is the offset of the first CRLF CRLF, the length of "GET / HTTP/1.1"; the second request
    // after it plays no part.
    EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\r\nPOST / HTTP/1.1\r\n\r\n"), 14u);
    // A bare LF after the CRLF does not end the head.
    EXPECT_EQ(headEnd("GET / HTTP/1.1\r\n\n"), std::nullopt);
}

}  // namespace
}  // namespace tervix::HTTPParse
