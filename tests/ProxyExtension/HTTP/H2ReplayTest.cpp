#include "tests/ProxyExtension/H2Replay.h"

#include <gtest/gtest.h>

#include "tests/ProxyExtension/HexFixtures.h"

namespace tervix::testing {
namespace {

// The *_c2s.bin and *_s2c.bin fixtures are the two directions of one h2c connection on loopback,
// dumped with `socat -r C2S -R S2C TCP-LISTEN:… TCP:127.0.0.1:…` in front of
// `nghttpd --no-tls -d htdocs` serving an event stream at /v1/messages and a JSON answer at
// /v1/chat/completions: "anthropic" from `nghttp -d req.json http://…/v1/messages`, "openai"
// from `curl --http2-prior-knowledge -d @req.json http://…/v1/chat/completions`. "h2lib" is
// written by fixtures/make_h2lib_frames.py (python3-h2: padding, PRIORITY, CONTINUATION);
// "h2cancel" by fixtures/make_h2cancel_frames.py (256 GETs cancelled with RST_STREAM, then a POST).
TEST(H2Replay, RecordedConnectionsGiveOneTransactionPerPost) {
    struct Case {
        const char* name;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"anthropic",
         {R"({"completion_tokens":6,"method":"POST","path":"/v1/messages","prompt_tokens":21,"request_body_length":94,"text":"Hello from the stream."})"}},
        {"openai",
         {R"({"completion_tokens":4,"method":"POST","path":"/v1/chat/completions","prompt_tokens":14,"request_body_length":69,"text":"Plain JSON answer."})"}},
        {"h2lib",
         {R"({"completion_tokens":5,"method":"POST","path":"/v1/messages","prompt_tokens":17,"request_body_length":81,"text":"Framed by h2."})",
          R"({"completion_tokens":5,"method":"POST","path":"/v1/messages?beta=true","prompt_tokens":17,"request_body_length":81,"text":"Framed by h2."})"}},
        {"h2cancel",
         {R"({"completion_tokens":3,"method":"POST","path":"/v1/messages","prompt_tokens":9,"request_body_length":79,"text":"Still captured."})"}},
    };
    for (const auto& c : cases) {
        const std::string c2s = fixture(std::string(c.name) + "_c2s.bin");
        const std::string s2c = fixture(std::string(c.name) + "_s2c.bin");
        ASSERT_FALSE(c2s.empty() || s2c.empty()) << c.name;
        // Whole reads and small pieces that split frames and the preface give the same result.
        for (const size_t piece : {size_t{65536}, size_t{7}, size_t{1}}) {
            EXPECT_EQ(replayH2(c2s, s2c, piece), c.expected) << c.name << " in pieces of " << piece;
        }
    }
}

}  // namespace
}  // namespace tervix::testing
