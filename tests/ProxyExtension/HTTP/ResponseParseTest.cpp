/*
 * Checks ResponseParse on assistant answers. parseBody extracts text and token counts from JSON
 * and server-sent event bodies, decoding compressed bodies first. assistant does the same for a
 * whole HTTP/1 response after reading its head and removing chunked framing. The detail functions
 * are tested directly: decodeOrder picks decoders from a Content-Encoding value, dechunk undoes
 * chunked coding, and runDecode grows an output buffer around a Decoder. The last test covers the
 * platform's one-shot decodeBuffer, which the recording decoder wraps.
 */
#include "ProxyExtension/HTTP/ResponseParse.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "Platform/Compression/Compression.h"
#include "ProxyExtension/HTTP/ResponseParseDecode.h"
#include "tests/ProxyExtension/HexFixtures.h"

namespace tervix::ResponseParse {
namespace {

using testing::fixture;

// Prefixes put before thinking text and before each tool call in the extracted text.
const std::string kThink = "\U0001F4AD ";
const std::string kTool = "\U0001F527 ";

// Each payload becomes an "event: x" line, a data line and a blank line; the made-up event name
// does not stop the payloads being parsed.
std::string sse(std::initializer_list<std::string_view> payloads) {
    std::string out;
    for (const auto p : payloads)
        out.append("event: x\ndata: ").append(p).append("\n\n");
    return out;
}

// In the messages JSON, tool_use blocks are skipped, but streams show them. Streamed blocks appear
// in ascending index order, joined by a blank line. A tool call is written as its name with its
// joined input_json pieces in parentheses, which stay empty without input. Deltas for an index
// with no content_block_start, such as 7, are left out.
TEST(ResponseParse, AnswerShapesGiveTextAndCounts) {
    struct Case {
        const char* name;
        std::string body;
        Result expected;
    };
    // When a stream repeats a count the larger one stays: output_tokens 1 then 7 gives 7, and
    // completion_tokens 5 then 2 gives 5. Events may end with CRLF CRLF, LF LF or CR CR.
    const Case cases[] = {
        {"chat completion JSON",
         R"({"choices":[{"message":{"role":"assistant","content":"Hi"}}],"usage":{"prompt_tokens":9,"completion_tokens":2}})",
         {"Hi", 9, 2}},
        {"messages JSON skips blocks without text",
         R"({"content":[{"type":"text","text":"A"},{"type":"tool_use","name":"f","input":{}},{"type":"text","text":"B"}]})",
         {"AB", std::nullopt, std::nullopt}},
        {"older completion JSON",
         R"({"completion":"old","usage":{"input_tokens":1,"output_tokens":4}})",
         {"old", 1, 4}},
        {"messages stream",
         sse({R"({"type":"message_start","message":{"usage":{"input_tokens":25,"output_tokens":1}}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})",
              R"({"type":"message_delta","usage":{"output_tokens":7}})"}),
         {"Hello", 25, 7}},
        {"chat completion stream with final usage and decreasing counts",
         "data: {\"choices\":[{\"delta\":{\"content\":\"Go\"}}],\"usage\":{\"completion_tokens\":5}}\r\n\r\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"od\"}}]}\r\r"
         "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2}}\n\n"
         "data: [DONE]\n\n",
         {"Good", 3, 5}},
        {"older completion stream", "data: {\"completion\":\"a\"}\ndata:{\"completion\":\"b\"}\n", {"ab", {}, {}}},
        {"tool-use only stream",
         sse({R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"get_weather"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"city\":"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"Oslo\"}"}})"}),
         {kTool + "get_weather({\"city\":\"Oslo\"})", {}, {}}},
        {"thinking only stream",
         sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})"}),
         {kThink + "hmm", {}, {}}},
        {"thinking and tools in ascending index order",
         sse({R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","name":"late"}})",
              R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","name":"early"}})",
              R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
              R"({"type":"content_block_delta","index":7,"delta":{"type":"input_json_delta","partial_json":"unnamed"}})",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"plan"}})"}),
         {kThink + "plan\n\n" + kTool + "early({})\n\n" + kTool + "late()", {}, {}}},
        {"JSON answer that mentions event: keeps its text",
         R"({"choices":[{"message":{"content":"use event: handlers"}}]})",
         {"use event: handlers", {}, {}}},
        {"non-integer prompt count is not replaced by the other key",
         R"({"completion":"x","usage":{"input_tokens":"9","prompt_tokens":4}})",
         {"x", {}, {}}},
        {"not an object", "[1,2]", {}},
        {"malformed", "{\"content\":", {}},
    };
    // A count that is not an integer is left absent rather than taken from the other key, and
    // input that is not a JSON object or is malformed gives the default Result.
    for (const auto& c : cases) {
        EXPECT_EQ(parseBody(c.body), c.expected) << c.name;
    }
}

TEST(ResponseParse, ContentEncodingChoosesTheDecoders) {
    struct Case {
        std::optional<std::string_view> value;
        std::vector<Algo> expected;
    };
    // No value, an empty value or an unknown coding tries every decoder, in this order.
    const std::vector<Algo> all = {Algo::brotli, Algo::gzip, Algo::deflate};
    // "gzip, br" yields brotli alone, not both layers. Names match regardless of case, and
    // identity means no decoding.
    const Case cases[] = {
        {std::nullopt, all},    {"gzip, br", {Algo::brotli}}, {"identity", {}}, {"x-unknown", all}, {"", all},
        {"GZIP", {Algo::gzip}}, {"deflate", {Algo::deflate}}};
    for (const auto& c : cases) {
        EXPECT_EQ(detail::decodeOrder(c.value), c.expected) << c.value.value_or("(none)");
    }
    // The gzip fixture under a wrong coding or identity gives no text, while an unknown coding
    // falls back to trying all decoders.
    const std::string gz = fixture("answer.json.gz");
    EXPECT_EQ(parseBody(gz, "gzip, br").text, "");
    EXPECT_EQ(parseBody(gz, "identity").text, "");
    EXPECT_EQ(parseBody(gz, "x-unknown").text, "Compressed answer");
}

TEST(ResponseParse, CompressedBodiesFromRealToolsDecode) {
    // gzip -n, gzip keeping the file name, the brotli tool, and python zlib (wrapped and raw).
    for (const char* name :
         {"answer.json.gz", "named.json.gz", "answer.json.br", "answer.json.zlib", "answer.json.deflate"}) {
        // With no coding given all decoders are tried, so each format yields the same answer with
        // 12 prompt and 3 completion tokens.
        const Result r = parseBody(fixture(name));
        EXPECT_EQ(r, (Result{"Compressed answer", 12, 3})) << name;
    }
}

TEST(ResponseParse, WholeHttp1Responses) {
    // Recorded with curl --raw -i from a chunked cpp-httplib endpoint streaming chat chunks.
    EXPECT_EQ(assistant(fixture("chunked_response.txt")), (Result{"Chunked hello", 8, 2}));

    // The JSON is 21 bytes. The first chunk carries 5 and the second, sized hex 10, carries the
    // remaining 16; a zero chunk ends the body.
    const std::string json = R"({"completion":"done"})";
    const std::string chunkedJson = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + json.substr(0, 5) +
                                    "\r\n" + "10" + "\r\n" + json.substr(5) + "\r\n0\r\n\r\n";
    EXPECT_EQ(assistant(chunkedJson).text, "done");
    // The Content-Encoding value is trimmed of its blanks.
    EXPECT_EQ(assistant("HTTP/1.1 200 OK\r\nContent-Encoding:  br \r\n\r\n" + fixture("answer.json.br")).text,
              "Compressed answer");
    // X-Content-Encoding is not Content-Encoding, so no coding is set and all decoders are tried.
    EXPECT_EQ(assistant("HTTP/1.1 200 OK\r\nX-Content-Encoding: identity\r\n\r\n" + fixture("answer.json.br")).text,
              "Compressed answer");
    EXPECT_EQ(assistant(json).text, "done");  // no head at all
    // Empty input gives the default Result.
    EXPECT_EQ(assistant(""), Result{});
}

TEST(ResponseParse, Dechunking) {
    struct Case {
        const char* name;
        std::string body;
        std::string expected;
    };
    // A size that is not plain hex, that overflows or that has a sign leaves the body as it was. A
    // chunk shorter than its size keeps what arrived, and text without a line end is returned
    // unchanged.
    const Case cases[] = {
        {"one chunk", "5\r\nHello\r\n0\r\n\r\n", "Hello"},
        {"extension dropped", "5;ext=1\r\nHello\r\n0\r\n\r\n", "Hello"},
        {"two chunks", "3\r\nHel\r\n2\r\nlo\r\n0\r\n\r\n", "Hello"},
        {"not hexadecimal", "zz\r\nHello\r\n", "zz\r\nHello\r\n"},
        {"overflowing size is not a number", "10000000000000000\r\nHello\r\n", "10000000000000000\r\nHello\r\n"},
        {"negative size", "-5\r\nHello\r\n", "-5\r\nHello\r\n"},
        {"chunk cut short", "a\r\nHello", "Hello"},
        {"no line end", "Hello", "Hello"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detail::dechunk(c.body), c.expected) << c.name;
    }
}

// Sized to BrotliEncoderMaxCompressedSize, then cut to the size the encoder reports; a failed
// compression fails the test through EXPECT_TRUE.
std::string brotliCompress(const std::string& input) {
    std::string out(BrotliEncoderMaxCompressedSize(input.size()), '\0');
    size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                      reinterpret_cast<const uint8_t*>(input.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(ResponseParse, OutputBufferGrowsWhenFilledExactly) {
    const std::string prefix = R"({"completion":")", suffix = "\"}";
    // Sized so that the whole decoded body is exactly 65536 bytes.
    const std::string answer(65536 - prefix.size() - suffix.size(), 'a');
    const std::string compressed = brotliCompress(prefix + answer + suffix);
    // Keeps the compressed input small, so the decoded size is what drives buffer growth.
    ASSERT_LE(compressed.size(), 8192u);

    std::vector<size_t> capacities;
    // Calls the real brotli decodeBuffer and records each capacity it is offered.
    const detail::Decoder recording = [&](std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
        capacities.push_back(dst.size());
        return platform::compression::decodeBuffer(dst, src, platform::compression::Algorithm::brotli);
    };
    const auto decoded = detail::runDecode(compressed, recording);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 65536u);
    // Output that fills the 65536-byte buffer exactly cannot be told from truncated output, so
    // runDecode retries with four times the room, 262144.
    EXPECT_EQ(capacities, (std::vector<size_t>{65536, 262144}));
    EXPECT_EQ(parseBody(compressed).text, answer);

    // Input whose first buffer would pass 64 MiB is never decoded.
    capacities.clear();
    EXPECT_FALSE(detail::runDecode(std::string(9'000'000, 'x'), recording));
    // The size check happens before any decoder call.
    EXPECT_TRUE(capacities.empty());

    // A decoder that always fills its buffer gives up after six attempts.
    capacities.clear();
    const detail::Decoder alwaysFull = [&](std::span<std::uint8_t> dst, std::span<const std::uint8_t>) {
        capacities.push_back(dst.size());
        return dst.size();
    };
    EXPECT_FALSE(detail::runDecode("x", alwaysFull));
    // Capacities quadruple from 64 KiB to 64 MiB; a full buffer at 64 MiB ends the attempts
    // without a result.
    EXPECT_EQ(capacities, (std::vector<size_t>{1 << 16, 1 << 18, 1 << 20, 1 << 22, 1 << 24, 1 << 26}));
}

TEST(Compression, OneShotDecodeReportsFullTruncatedAndCorruptInput) {
    namespace c = platform::compression;
    const std::string plain(1000, 'z');
    const std::string br = brotliCompress(plain);
    // Returns decodeBuffer's count, or 999999 when any byte past that count lost its 0xAA fill.
    const auto decode = [](std::string_view in, size_t capacity, c::Algorithm algo) {
        std::vector<std::uint8_t> out(capacity, 0xAA);
        const size_t n = c::decodeBuffer(out, testing::asBytes(in), algo);
        // Bytes past what was written stay untouched.
        for (size_t i = n; i < out.size(); ++i)
            if (out[i] != 0xAA) return size_t{999999};
        return n;
    };
    EXPECT_EQ(decode(br, 4096, c::Algorithm::brotli), 1000u);
    EXPECT_EQ(decode(br, 1000, c::Algorithm::brotli), 1000u);  // ended exactly at the end
    // A capacity smaller than the output returns the capacity, with the output cut there.
    EXPECT_EQ(decode(br, 10, c::Algorithm::brotli), 10u);
    // Empty and corrupt input both write nothing.
    EXPECT_EQ(decode("", 10, c::Algorithm::brotli), 0u);
    EXPECT_EQ(decode("\xff\xff\xff\xff", 10, c::Algorithm::brotli), 0u);

    const std::string raw = fixture("answer.json.deflate");
    // The zlib algorithm also takes the raw deflate fixture, which decodes to 151 bytes.
    EXPECT_EQ(decode(raw, 4096, c::Algorithm::zlib), 151u);
    EXPECT_EQ(decode(raw, 151, c::Algorithm::zlib), 151u);
    EXPECT_EQ(decode(raw, 100, c::Algorithm::zlib), 100u);
    // Half of the compressed bytes still yield some, but not all, of the 151 output bytes.
    const size_t partial = decode(raw.substr(0, raw.size() / 2), 4096, c::Algorithm::zlib);
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, 151u);
    EXPECT_EQ(decode("\xff\xff\xff", 10, c::Algorithm::zlib), 0u);
}

}  // namespace
}  // namespace tervix::ResponseParse
