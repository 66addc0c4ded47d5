#include <gtest/gtest.h>

#include "Platform/Url/Url.h"

namespace tervix::platform {
namespace {

TEST(Url, AcceptsOnlyAbsoluteHttpUrlsWithAHost) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://cp.example.com", true},
        {"http://127.0.0.1:8080/base/", true},
        {"HTTPS://Cp.Example.com/a?x=1#f", true},
        {"http://[::1]:9000/x", true},
        {"https://user:pw@cp.example.com/", true},
        {"", false},
        {"cp.example.com", false},
        {"ftp://cp.example.com/", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"https:///path", false},
        {"https://cp.example.com:99999/", false},
        {"https://cp.example.com:/", false},
        {"https://cp example.com/", false},
        {"https://cp.example.com/a b", false},
        {"https://cp.example.com/%zz", false},
        {"https://cp.example.com/\xc3\xa9", false},
        {"https://cp.example.com/a\nb", false},
        {"https://[::1/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::isValid(c.text), c.valid) << c.text;
    }
}

TEST(Url, OriginFillsDefaultPortsAndIgnoresHostCase) {
    EXPECT_EQ(Url::parse("https://CP.example.com/x")->origin(), "https://cp.example.com:443");
    EXPECT_EQ(Url::parse("http://cp.example.com:80")->origin(), "http://cp.example.com:80");
    EXPECT_NE(Url::parse("http://h:80/")->origin(), Url::parse("https://h:80/")->origin());
}

TEST(Url, AppendingAPathComponentKeepsTheBasePathWithOneSlash) {
    const struct {
        const char* base;
        const char* expected;
    } cases[] = {
        {"https://cp.example.com", "https://cp.example.com/api/v/"},
        {"https://cp.example.com/", "https://cp.example.com/api/v/"},
        {"https://cp.example.com/tenant", "https://cp.example.com/tenant/api/v/"},
        {"https://cp.example.com/tenant//", "https://cp.example.com/tenant/api/v/"},
        {"http://127.0.0.1:81/a?k=v", "http://127.0.0.1:81/a/api/v/?k=v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Url::parse(c.base)->appendingPathComponent("api/v/").text(), c.expected) << c.base;
    }
    EXPECT_EQ(Url::parse("http://h")->appendingPathComponent("/x").text(), "http://h/x");
}

TEST(Url, QueryItemIsStrictlyPercentEncoded) {
    const auto url = Url::parse("https://h/p?old=1")->settingQueryItem("process", "Claude Code+&=/?#%~._-é");
    EXPECT_EQ(url.text(), "https://h/p?process=Claude%20Code%2B%26%3D%2F%3F%23%25~._-%C3%A9");
    EXPECT_TRUE(url::isValid(url.text()));
}

TEST(Url, AppendedQueryItemsFollowTheExistingOnesInOrder) {
    const auto base = Url::parse("https://h/p/")->appendingQueryItem("wait", "300");
    EXPECT_EQ(base.text(), "https://h/p/?wait=300");
    EXPECT_EQ(base.appendingQueryItem("agent_slug", "a&b #+").text(),
              "https://h/p/?wait=300&agent_slug=a%26b%20%23%2B");
    EXPECT_EQ(Url::parse("https://h/p?")->appendingQueryItem("k", "v").text(), "https://h/p?k=v");
}

TEST(Url, PathSegmentsRefusePathAndQuerySyntax) {
    for (const char* bad : {"", ".", "..", "a/b", "a?b", "a#b", "a%2Fb", "a b", "\xc3\xa9", "a\\b"}) {
        EXPECT_FALSE(url::isSafePathSegment(bad)) << bad;
    }
    for (const char* good : {"run-1", "0f8a3c1e-2b4d-4c6e-8f00-123456789abc", "a.b", "...", "a:b@c"}) {
        EXPECT_TRUE(url::isSafePathSegment(good)) << good;
    }
}

// What a log line may show of a URL: never a password, whatever shape the configured text has.
TEST(Url, LoggableNeverShowsAPassword) {
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"https://user:pw@host:8443/api?x=1", "https://***@host:8443/api?x=1"},
        {"http://pw@[::1]:9000/", "http://***@[::1]:9000/"},
        {"http://a@b:c@host/x@y", "http://***@host/x@y"},
        {"http://user:p#w?d@host/base", "http://***@host/base"},
        {"HTTPS://u:p@Host", "HTTPS://***@Host"},
        {"/http://u:p@host//", "/http://***@host//"},
        {"user:pw@cp.test:8080", "***@cp.test:8080"},
        {"//user:pw@cp.test/x", "//***@cp.test/x"},
        {"http:/u:pw@h", "http:/***@h"},
        {"http:///u:pw@h", "http:///***@h"},
        {"https:////u:pw@h/p", "https:////***@h/p"},
        {"http:u:pw@h", "***@h"},
        {"ht tp://u:pw@h", "***@h"},
        {"user:pw@cp.test:/x", "***@cp.test:/x"},
        {"http:///", "http:///"},
        {"tervix://u:p@auth/callback?nonce=1", "tervix://***@auth/callback?nonce=1"},
        {"http://@host", "http://***@host"},
        {"https://host/p@q", "https://host/p@q"},
        {"https://host?next=/a@b", "https://host?next=/a@b"},
        {"https://host", "https://host"},
        {"cp.test:8080/a@b", "***@b"},
        // Backslashes count as slashes, and text that is no URL is masked to its last "@".
        {"http:\\/u:pw@h", "http:\\/***@h"},
        {"http:/\\/u:pw@h", "http:/\\/***@h"},
        {"http:\\\\u:pw@h/x", "http:\\\\***@h/x"},
        {"http:;//u:pw@h", "***@h"},
        {"http://u:p/w@h/x", "http://***@h/x"},
        {"http://u:p\\w@h/x", "http://***@h/x"},
        {"socks5://u:p/w@h:1080", "socks5://***@h:1080"},
        // A password may run on past "/", "?" or "#" after a ":" that reads as a port: masked up to
        // the last "@" before the path of the host that follows it.
        {"http://u:2024/secret@proxy:8080", "http://***@proxy:8080"},
        {"https://a:1/b@h/p", "https://***@h/p"},
        {"http://u:2024/secret@proxy:8080/v1?x=a@b", "http://***@proxy:8080/v1?x=a@b"},
        {"http://u:1/x@y@h/p?q=a@b", "http://***@h/p?q=a@b"},
        {"http://u:2024?s#e@h/p", "http://***@h/p"},
        {"https://host:8443/p@q", "https://***@q"},
        // Without that ":" an "@" after the authority is the path's or the query's.
        {"https://host/p?x=a:b@c", "https://host/p?x=a:b@c"},
        {"https://host#f@g", "https://host#f@g"},
        {"http://[::1]/a@b", "http://[::1]/a@b"},
        {"", ""},
        {"///", "///"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::loggable(c.text), c.logged) << c.text;
    }
}

TEST(UrlComponents, SplitsAbsoluteUrlsOfAnyScheme) {
    const auto callback = UrlComponents::parse("tervix://auth/callback?nonce=N&token=a%2Bb+c&empty=&bare&nonce=2");
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->scheme, "tervix");
    EXPECT_EQ(callback->host, "auth");
    EXPECT_EQ(callback->path, "/callback");
    const std::vector<QueryItem> items = {
        {"nonce", "N"}, {"token", "a+b+c"}, {"empty", ""}, {"bare", std::nullopt}, {"nonce", "2"}};
    EXPECT_EQ(callback->queryItems, items);

    const auto v6 = UrlComponents::parse("HTTP://user@[fd00::1]:8443/x/y#frag");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->scheme, "http");
    EXPECT_EQ(v6->host, "[fd00::1]");
    EXPECT_EQ(v6->port, 8443);
    EXPECT_EQ(v6->path, "/x/y");
    EXPECT_FALSE(v6->queryItems);
    EXPECT_FALSE(UrlComponents::parse("https://h")->port);

    for (const char* bad : {"", "no scheme", "://h", "1x://h", "https://h:99999", "https://[::1", "https://h/a b",
                            "tervix://auth/callback?nonce=%G1", "tervix://auth/callback?x=%4", "https://h/Ã©"}) {
        EXPECT_FALSE(UrlComponents::parse(bad)) << bad;
    }
}

TEST(UrlComponents, QueryValuesRoundTripThroughText) {
    UrlComponents built;
    built.scheme = "https";
    built.host = "acme.example.com";
    built.port = 8443;
    built.path = "/auth/desktop";
    built.queryItems = std::vector<QueryItem>{{"hostname", "my mac & co"}, {"os", "Version 1+2 (é)"}, {"b", ""}};
    const std::string text = built.text();
    EXPECT_EQ(
        text,
        "https://acme.example.com:8443/auth/desktop?hostname=my%20mac%20%26%20co&os=Version%201%2B2%20%28%C3%A9%29&b=");
    const auto parsed = UrlComponents::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->queryItems, built.queryItems);
    EXPECT_TRUE(url::isValid(text));
}

}  // namespace
}  // namespace tervix::platform
