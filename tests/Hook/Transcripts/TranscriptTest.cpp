/*
 * Checks how a Claude Code JSONL transcript becomes a TranscriptSummary. The first tests cover the
 * pieces Transcript exposes: number parsing, the cost table, message-text extraction and the
 * preview cut. The rest do whole-file parses through TranscriptFile, which writes lines into a
 * temporary session.jsonl and calls Transcript::parse with a byte offset. They trace the usage and
 * model lookup order, per-call fields and totals, saturating sums, where an offset makes reading
 * start, and lines still being written, whose nextOffset lets the following parse read only new
 * bytes. Bad lines are expected to be skipped, and an unreadable file to give an empty summary.
 */
#include "Hook/Transcripts/Transcript.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using platform::json::Value;
using testing::TempDir;

// Every line, the last included, gets a line feed, so the file ends on a complete line; tests that
// need an unfinished last line build the text by hand.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// An assistant line in Claude Code's shape; `message` members go inside "message".
std::string assistant(const std::string& id, const std::string& text, int in, int out,
                      const std::string& model = "claude-sonnet-4-5-20250929") {
    // The id and text are pasted in without JSON escaping, so callers pass plain text only. The
    // uuid is the id with u- in front, and every such line carries the same timestamp.
    return R"({"type":"assistant","uuid":"u-)" + id + R"(","timestamp":"2025-10-01T10:00:00.000Z","message":{"id":")" +
           id + R"(","role":"assistant","model":")" + model + R"(","content":[{"type":"text","text":")" + text +
           R"("}],"usage":{"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
           "}}}";
}

// The content is a plain string, not a block array, and is pasted unescaped, which lets a test
// place raw invalid bytes inside a line.
std::string user(const std::string& text) {
    return R"({"type":"user","message":{"role":"user","content":")" + text + R"("}})";
}

// Each instance owns its TempDir, so its session.jsonl goes away with it.
class TranscriptFile {
public:
    explicit TranscriptFile(const std::string& content) { testing::writeFile(path(), content); }
    [[nodiscard]] std::string path() const { return dir_ / "session.jsonl"; }
    // Rewrites the whole file as the old bytes plus the new ones, so earlier offsets still point
    // at the same bytes and a saved nextOffset stays usable.
    void append(const std::string& more) const { testing::writeFile(path(), testing::readFile(path()) + more); }
    [[nodiscard]] TranscriptSummary parse(std::int64_t offset) const { return Transcript::parse(path(), offset); }

private:
    TempDir dir_;
};

// Response previews in call order, which the offset tests compare against.
std::vector<std::string> responses(const TranscriptSummary& summary) {
    std::vector<std::string> texts;
    for (const auto& call : summary.llmCalls)
        texts.push_back(call.responsePreview);
    return texts;
}

// intFrom takes JSON numbers, cutting fractions toward zero (12.9 gives 12, -12.9 gives -12). It
// also takes strings made only of an optional sign and digits. Surrounding spaces, exponents
// inside strings, double or bare signs, empty strings, anything outside int64 (one past its max,
// 1e300, the uint64 max) and non-numeric types all give 0. The exponent rule differs by type: the
// number 1e3 gives 1000, while the string "1e3" gives 0.
TEST(Transcript, IntFromTable) {
    struct Case {
        const char* json;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"12", 12},
        {"-3", -3},
        {R"("12")", 12},
        {R"("+12")", 12},
        {R"("-12")", -12},
        {R"("12 ")", 0},
        {R"(" 12")", 0},
        {R"("1e3")", 0},
        {R"("+-1")", 0},
        {R"("+")", 0},
        {R"("")", 0},
        {R"("9223372036854775807")", 9223372036854775807},
        {R"("9223372036854775808")", 0},
        {"12.9", 12},
        {"-12.9", -12},
        {"1e3", 1000},
        {"1e300", 0},
        {"9223372036854775807", 9223372036854775807},
        {"18446744073709551615", 0},
        {"true", 0},
        {"null", 0},
        {"[1]", 0},
        {R"({"a":1})", 0},
    };
    for (const auto& c : cases) {
        const Value value = *platform::json::parse(c.json);
        EXPECT_EQ(Transcript::intFrom(&value), c.expected) << c.json;
    }
    // A null pointer, as for an absent member, also gives 0.
    EXPECT_EQ(Transcript::intFrom(nullptr), 0);
}

// estimateCost matches the model name exactly: case and version suffix count, and any name not in
// the table gets the fallback price. Worked from the rows: "" with 1,000,000 in and 0 out costs
// 3.0, so the fallback is 3 per million input tokens. Then 1000 in costs 0.003, and the remaining
// 0.0075 of 0.0105 pays for 500 out, which is 15 per million output tokens.
TEST(Transcript, CostsByExactModelName) {
    struct Case {
        const char* model;
        std::int64_t in, out;
        double cost;
    };
    const Case cases[] = {
        {"claude-sonnet-4-5-20250929", 1000, 500, 0.0105},
        {"claude-sonnet-4-5", 1000, 500, 0.0105},  // not in the table: the fallback price
        {"claude-haiku-4-5-20251001", 1000, 500, 0.0028},
        {"haiku", 1000, 500, 0.0028},
        {"Haiku", 1000, 500, 0.0105},             // case matters
        {"claude-haiku-4-5", 1000, 500, 0.0105},  // no prefix matching
        {"claude-opus-4-6", 1'000'000, 1'000'000, 90.0},
        {"opus", 0, 1'000'000, 75.0},
        {"", 1'000'000, 0, 3.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(Transcript::estimateCost(c.model, c.in, c.out), c.cost) << c.model;
}

// For string content the expected text is the trimmed string; non-string, non-array content gives
// nothing. In block arrays, text blocks are trimmed and blank ones dropped, and images, untyped
// blocks and non-objects are skipped. A tool_use becomes [tool_use:name], with "tool" when the
// name is missing. Parts are joined by line feeds. A tool_result becomes "[tool_result] " plus its
// content cut to 400 characters, or nothing if the content is blank. An array content there
// contributes only its first non-blank text block.
TEST(Transcript, MessageTextFromStringsAndBlocks) {
    // Longer than 400, so the cut shows.
    const std::string longResult(1000, 'r');
    struct Case {
        Value message;
        std::string expected;
    };
    const Case cases[] = {
        {{{"content", "  \n hello \t\n"}}, "hello"},
        {{{"content", 5}}, ""},
        {Value::object(), ""},
        {{{"content",
           {{{"type", "text"}, {"text", " first "}},
            {{"type", "text"}, {"text", "   "}},
            {{"type", "image"}, {"source", "x"}},
            {{"text", "untyped"}},
            "not a block",
            {{"type", "tool_use"}, {"name", "Bash"}},
            {{"type", "tool_use"}},
            {{"type", "text"}, {"text", "last"}}}}},
         "first\n[tool_use:Bash]\n[tool_use:tool]\nlast"},
        {{{"content", {{{"type", "tool_result"}, {"content", longResult}}}}},
         "[tool_result] " + longResult.substr(0, 400)},
        {{{"content", {{{"type", "tool_result"}, {"content", "  \n"}}}}}, ""},
        {{{"content",
           {{{"type", "tool_result"},
             {"content",
              {{{"type", "image"}},
               {{"type", "text"}, {"text", "  "}},
               {{"type", "text"}, {"text", " second "}},
               {{"type", "text"}, {"text", "third"}}}}}}}},
         "[tool_result] second"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Transcript::extractMessageText(c.message), c.expected) << c.message.dump();
}

// Text up to 2000 characters is kept whole. Longer text becomes its first 1999 characters plus an
// ellipsis, so the result is still 2000 characters long.
TEST(Transcript, PreviewCutCountsUserPerceivedCharacters) {
    EXPECT_EQ(Transcript::previewCut(""), "");
    // Exactly 2000 is the boundary and stays uncut.
    EXPECT_EQ(Transcript::previewCut(std::string(2000, 'a')), std::string(2000, 'a'));
    EXPECT_EQ(Transcript::previewCut(std::string(2500, 'a')), std::string(1999, 'a') + "\u2026");
    // "e" with a combining acute accent is one character of three bytes.
    std::string accented;
    for (int i = 0; i < 2000; ++i)
        accented += "e\u0301";
    EXPECT_EQ(Transcript::previewCut(accented), accented);
    EXPECT_EQ(Transcript::previewCut(accented + "x"), accented.substr(0, 1999 * 3) + "\u2026");
}

// Usage is read from modelMetadata when that is an object. An empty metadata object sends the
// lookup to message.usage and never back to the line's usage; a non-object one lets the line's
// usage be used. The model is taken from the usage object first, then from the line, then from the
// message. A non-zero camelCase count wins over the snake_case one, and a zero camelCase count
// falls back to it. A call is recorded only for a non-empty model or a positive count; once
// recorded, negative counts are kept as they are.
TEST(Transcript, UsageAndModelLookupTable) {
    struct Case {
        const char* name;
        std::string line;
        bool call;
        std::string model;
        std::int64_t in, out;
    };
    const Case cases[] = {
        {"message model and usage",
         R"({"type":"assistant","message":{"model":"claude-sonnet-4-5-20250929","usage":{"input_tokens":1000,"output_tokens":500}}})",
         true, "claude-sonnet-4-5-20250929", 1000, 500},
        {"model metadata before line usage",
         R"({"type":"assistant","modelMetadata":{"model":"haiku","inputTokens":5},"usage":{"input_tokens":1}})", true,
         "haiku", 5, 0},
        {"empty model metadata skips the line usage for the message usage",
         R"({"type":"assistant","modelMetadata":{},"usage":{"input_tokens":1},"message":{"model":"opus","usage":{"input_tokens":9}}})",
         true, "opus", 9, 0},
        {"empty model metadata and no message usage",
         R"({"type":"assistant","modelMetadata":{},"usage":{"input_tokens":1},"message":{"model":"opus"}})", true,
         "opus", 0, 0},
        {"line usage when the metadata is not an object",
         R"({"type":"assistant","modelMetadata":[1],"usage":{"model":"sonnet","output_tokens":3}})", true, "sonnet", 0,
         3},
        {"usage model before line model before message model",
         R"({"type":"assistant","model":"haiku","usage":{"model":"opus","input_tokens":1},"message":{"model":"sonnet"}})",
         true, "opus", 1, 0},
        {"line model before message model",
         R"({"type":"assistant","model":"haiku","message":{"model":"sonnet","usage":{"input_tokens":1}}})", true,
         "haiku", 1, 0},
        {"camel case 0 falls back to snake case",
         R"({"type":"assistant","usage":{"model":"m","inputTokens":0,"input_tokens":7,"outputTokens":4,"output_tokens":9}})",
         true, "m", 7, 4},
        {"counts as texts and fractions",
         R"({"type":"assistant","usage":{"model":"m","input_tokens":"12","output_tokens":12.9}})", true, "m", 12, 12},
        {"counts that are not numbers",
         R"({"type":"assistant","usage":{"model":"m","input_tokens":"12 ","output_tokens":"1e3"}})", true, "m", 0, 0},
        {"model without usage", R"({"type":"assistant","message":{"model":"claude-opus-4-6"}})", true,
         "claude-opus-4-6", 0, 0},
        {"no model and zero tokens", R"({"type":"assistant","message":{"usage":{"input_tokens":0}}})", false, "", 0, 0},
        {"no model but output tokens", R"({"type":"assistant","usage":{"output_tokens":3}})", true, "", 0, 3},
        {"negative counts stay", R"({"type":"assistant","usage":{"input_tokens":-5,"output_tokens":2}})", true, "", -5,
         2},
        {"no model and negative counts", R"({"type":"assistant","usage":{"input_tokens":-5}})", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        // Each case parses a fresh one-line file that ends in a line feed.
        const TranscriptFile file(c.line + "\n");
        const TranscriptSummary summary = file.parse(0);
        ASSERT_EQ(summary.llmCalls.size(), c.call ? 1u : 0u) << c.name;
        if (!c.call) continue;
        const LlmCallData& call = summary.llmCalls[0];
        EXPECT_EQ(call.model, c.model) << c.name;
        EXPECT_EQ(call.tokensIn, c.in) << c.name;
        EXPECT_EQ(call.tokensOut, c.out) << c.name;
        // The cost is recomputed from the expected model and counts, so this checks that the call
        // is priced from what the lookup found.
        EXPECT_DOUBLE_EQ(call.cost, Transcript::estimateCost(c.model, c.in, c.out)) << c.name;
        EXPECT_EQ(call.task, "claude_code_turn");
        // An empty model never enters modelsUsed.
        EXPECT_EQ(summary.modelsUsed, c.model.empty() ? std::vector<std::string>{} : std::vector{c.model}) << c.name;
    }
}

TEST(Transcript, CallFieldsPreviewsAndTotals) {
    const std::string longPrompt(2500, 'p');
    const std::string toolResult(1000, 't');
    // Walks through prompt tracking and skipping. A long user prompt is followed by a call. An
    // assistant line with neither model nor usage makes no call. A tool_result becomes the next
    // prompt, and a blank user line does not replace it. Tool lines, system lines, a JSON array,
    // non-JSON and whitespace make no call. The last line has an empty id, no uuid and no
    // timestamp.
    const TranscriptFile file(joinLines({
        user(longPrompt),
        R"({"type":"assistant","uuid":"line-1","timestamp":"2025-10-01T10:00:00.000Z","message":{"model":"claude-sonnet-4-5-20250929","content":"  answer  ","usage":{"input_tokens":1000,"output_tokens":500,"cache_read_input_tokens":"40","cacheCreationInputTokens":7}}})",
        R"({"type":"assistant","message":{"content":"ignored"}})",  // no call, prompt untouched
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":")" + toolResult +
            R"("}]}})",
        R"({"type":"user","message":{"role":"user","content":"   "}})",  // empty text keeps the last one
        assistant("msg-2", "done", 1000, 500, "claude-haiku-4-5-20251001"),
        R"({"type":"tool_use"})",
        R"({"type":"tool","name":"x"})",
        R"({"type":"system","content":"x"})",
        "[1,2]",
        "not json",
        "   \t",
        R"({"type":"assistant","message":{"id":"","model":"sonnet"}})",
    }));
    const TranscriptSummary summary = file.parse(0);
    ASSERT_EQ(summary.llmCalls.size(), 3u);

    const LlmCallData& first = summary.llmCalls[0];
    EXPECT_EQ(first.messageID, "line-1");  // the line's uuid when the message has no id
    EXPECT_EQ(first.cacheReadTokens, 40);
    EXPECT_EQ(first.cacheCreationTokens, 7);
    EXPECT_EQ(first.timestamp, "2025-10-01T10:00:00.000Z");
    // The prompt went through previewCut: 2500 characters become 1999 plus an ellipsis.
    EXPECT_EQ(first.promptPreview, std::string(1999, 'p') + "\u2026");
    EXPECT_EQ(first.responsePreview, "answer");
    // The cost is the sonnet price for 1000/500 alone, so the cache token counts add nothing to
    // it.
    EXPECT_DOUBLE_EQ(first.cost, 0.0105);

    const LlmCallData& second = summary.llmCalls[1];
    EXPECT_EQ(second.messageID, "msg-2");
    // The blank user line between the two did not replace the tool_result prompt.
    EXPECT_EQ(second.promptPreview, "[tool_result] " + toolResult.substr(0, 400));
    EXPECT_DOUBLE_EQ(second.cost, 0.0028);

    // An empty id with no uuid leaves the message ID empty, and a missing timestamp stays empty.
    // The call still counts for turns and models, at zero tokens and zero cost.
    EXPECT_EQ(summary.llmCalls[2].messageID, "");
    EXPECT_EQ(summary.llmCalls[2].timestamp, "");
    EXPECT_EQ(summary.totalTokensIn, 2000);
    EXPECT_EQ(summary.totalTokensOut, 1000);
    EXPECT_DOUBLE_EQ(summary.totalCost, 0.0105 + 0.0028);
    // turns counts calls, not lines.
    EXPECT_EQ(summary.turns, 3);
    // Models come out sorted by name, not in the order first used.
    EXPECT_EQ(summary.modelsUsed,
              (std::vector<std::string>{"claude-haiku-4-5-20251001", "claude-sonnet-4-5-20250929", "sonnet"}));
    // Both the tool_use line and the line typed tool count; no other line does.
    EXPECT_EQ(summary.toolUses, 2);
}

TEST(Transcript, OnlyToolUseLineIsOneToolUseAndNoCall) {
    // A single line without a line feed is still read.
    const TranscriptFile file(R"({"type":"tool_use"})");
    const TranscriptSummary summary = file.parse(0);
    EXPECT_EQ(summary.toolUses, 1);
    EXPECT_TRUE(summary.llmCalls.empty());
}

// Claude Code writes one line per content block, each repeating the message's usage.
TEST(Transcript, OneMessageWrittenAsTwoLinesIsOneCall) {
    const std::string fixture =
        testing::readFile(tervix::testing::sourceDir() + "/tests/Hook/Transcripts/fixtures/message_in_two_lines.jsonl");
    const TranscriptFile file(fixture);
    const TranscriptSummary summary = file.parse(0);
    // The two lines sharing the first message's id merge into one call. Its response joins both
    // lines' text, and the repeated usage is counted once, so the two calls total 2000 in.
    ASSERT_EQ(summary.llmCalls.size(), 2u);
    const LlmCallData& first = summary.llmCalls[0];
    EXPECT_EQ(first.messageID, "msg_01XFDUDYJgAACzvnptvVoYEL");
    EXPECT_EQ(first.tokensIn, 1000);
    EXPECT_EQ(first.tokensOut, 500);
    EXPECT_EQ(first.cacheReadTokens, 12000);
    EXPECT_EQ(first.timestamp, "2025-10-01T10:00:02.480Z");
    EXPECT_EQ(first.promptPreview, "Run the tests and fix what fails");
    EXPECT_EQ(first.responsePreview, "I'll run the test suite first.\n[tool_use:Bash]");
    EXPECT_EQ(summary.llmCalls[1].promptPreview, "[tool_result] FAIL src/parser.test.ts\n  expected 3, received 2");
    EXPECT_EQ(summary.totalTokensIn, 2000);
    EXPECT_EQ(summary.totalTokensOut, 1000);
    EXPECT_DOUBLE_EQ(summary.totalCost, 0.0105 + 0.0028);
    EXPECT_EQ(summary.turns, 2);
    // tool_use blocks inside assistant content do not add to toolUses.
    EXPECT_EQ(summary.toolUses, 0);
    // After a full read, nextOffset is the file size.
    EXPECT_EQ(summary.nextOffset, static_cast<std::int64_t>(fixture.size()));
}

// Sums clamp at the int64 limits instead of wrapping: max plus max stays max, and two sums of -max
// end at min.
TEST(Transcript, TokenSumsSaturate) {
    const std::string big =
        R"({"type":"assistant","usage":{"model":"m","input_tokens":9223372036854775807,"output_tokens":-9223372036854775807}})";
    const TranscriptFile file(joinLines({big, big}));
    const TranscriptSummary summary = file.parse(0);
    EXPECT_EQ(summary.totalTokensIn, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(summary.totalTokensOut, std::numeric_limits<std::int64_t>::min());
}

// A negative offset reads from the start. An offset at a line start reads from there. An offset
// anywhere else inside the file skips to the next line start. The file size reads nothing. An
// offset past the end reads the file minus its first line. In every case nextOffset is the file
// size.
TEST(Transcript, OffsetsDecideWhereReadingStarts) {
    const std::string l1 = assistant("m1", "one", 1, 1), l2 = assistant("m2", "two", 1, 1),
                      l3 = assistant("m3", "three", 1, 1);
    const std::string content = joinLines({l1, l2, l3});
    const auto size = static_cast<std::int64_t>(content.size());
    // The first byte of the second line, counting l1's line feed.
    const auto endOfFirst = static_cast<std::int64_t>(l1.size() + 1);
    struct Case {
        const char* name;
        std::int64_t offset;
        std::vector<std::string> responses;
    };
    const Case cases[] = {
        {"offset 0 reads every line", 0, {"one", "two", "three"}},
        {"negative offset reads every line", -4, {"one", "two", "three"}},
        {"offset at a line start drops nothing", endOfFirst, {"two", "three"}},
        {"offset inside a line drops its rest", endOfFirst - 3, {"two", "three"}},
        {"offset one past a line start drops that line", endOfFirst + 1, {"three"}},
        {"offset at the end reads nothing", size, {}},
        {"offset past the end reads the file without its first line", size + 10, {"two", "three"}},
    };
    const TranscriptFile file(content);
    for (const auto& c : cases) {
        const TranscriptSummary summary = file.parse(c.offset);
        EXPECT_EQ(responses(summary), c.responses) << c.name;
        EXPECT_EQ(summary.nextOffset, size) << c.name;
    }
}

// An unfinished last line that does not parse is left out, and nextOffset stops at its first byte.
// Once the rest is appended, the next parse reads that line whole, exactly once.
TEST(Transcript, LineStillBeingWrittenIsCountedOnceComplete) {
    const std::string l1 = assistant("m1", "one", 1, 1), l2 = assistant("m2", "two", 1, 1);
    const TranscriptFile file(l1 + "\n" + l2.substr(0, 30));
    TranscriptSummary summary = file.parse(0);
    EXPECT_EQ(responses(summary), std::vector<std::string>{"one"});
    ASSERT_EQ(summary.nextOffset, static_cast<std::int64_t>(l1.size() + 1));

    file.append(l2.substr(30) + "\n");
    // nextOffset is optional; here it was set by the parse before.
    summary = file.parse(*summary.nextOffset);
    EXPECT_EQ(responses(summary), std::vector<std::string>{"two"});
    EXPECT_EQ(summary.nextOffset, static_cast<std::int64_t>(l1.size() + l2.size() + 2));
}

// A complete last line with no line feed is counted, and nextOffset is its end.
TEST(Transcript, WholeLastLineWithoutLineFeedIsCountedOnce) {
    const std::string l1 = assistant("m1", "one", 1, 1), l2 = assistant("m2", "two", 1, 1);
    const TranscriptFile file(l1);
    TranscriptSummary summary = file.parse(0);
    EXPECT_EQ(responses(summary), std::vector<std::string>{"one"});
    ASSERT_EQ(summary.nextOffset, static_cast<std::int64_t>(l1.size()));

    file.append("\n" + l2 + "\n");
    // The offset points at the appended line feed, so the rest of the old line is empty and l2 is
    // the first line counted. The first line is not read twice.
    summary = file.parse(*summary.nextOffset);
    EXPECT_EQ(responses(summary), std::vector<std::string>{"two"});
}

// The line holding an invalid UTF-8 sequence is dropped, while the lines around it are still
// parsed.
TEST(Transcript, InvalidUtf8SkipsOnlyItsLine) {
    const TranscriptFile file(
        joinLines({assistant("m1", "one", 1, 1), user("bad \xC3\x28 byte"), assistant("m2", "two", 1, 1)}));
    EXPECT_EQ(responses(file.parse(0)), (std::vector<std::string>{"one", "two"}));
}

// Both failures return a default summary and log one error each under the same subsystem and
// category. The sink is removed before the captured entries are checked.
TEST(Transcript, MissingOrUnreadableFileGivesTheEmptySummaryAndLogs) {
    auto sink = std::make_shared<platform::CapturingLogSink>();
    platform::setLogSink(sink);
    const TempDir dir;
    EXPECT_EQ(Transcript::parse(dir / "missing.jsonl", 0), TranscriptSummary{});
    // The temp directory exists but cannot be read as a file, so it gives the read-failed message
    // rather than not-found.
    EXPECT_EQ(Transcript::parse(dir.path(), 5), TranscriptSummary{});
    platform::setLogSink(nullptr);

    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.level, platform::LogLevel::Error);
        EXPECT_EQ(entry.subsystem, "dev.tervix.setup");
        EXPECT_EQ(entry.category, "hook.transcript");
    }
    // The path is private in both messages.
    EXPECT_EQ(entries[0].message, "transcript not found: <private>");
    EXPECT_EQ(entries[1].message, "transcript read failed: <private>");
}

}  // namespace
}  // namespace tervix
