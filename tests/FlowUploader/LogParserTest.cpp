/*
 * Table-driven checks of LogParser's three steps. parseNDJSONLine takes one NDJSON line from the
 * log tool and gives a timestamp and message. parseAIFlow splits an ai-flow message into a
 * FlowEvent. normalizeCursorTimestamp turns an entry's timestamp into the cursor used as the next
 * start. The last test checks the cursor against /usr/bin/date run as a child process, so the
 * expected values are not computed by the code under test.
 */
#include <gtest/gtest.h>

#include "FlowUploader/LogParser.h"
#include "tests/support/ChildProcess.h"

namespace tervix::flowuploader {
namespace {
using LogParser::FlowEvent;
using LogParser::LogEntry;

// Only a whole JSON object with a string timestamp makes an entry; an array, a bare string, a
// cut-off line or a numeric timestamp give nothing. The message is eventMessage when that is a
// string, else a string composedMessage, else empty.
TEST(LogParserNDJSON, KeepsStringTimestampsAndFallsBackThroughTheMessageKeys) {
    const struct {
        const char* line;
        std::optional<LogEntry> entry;
    } cases[] = {
        {R"(["timestamp","eventMessage"])", std::nullopt},
        {R"("timestamp")", std::nullopt},
        {R"({"timestamp":"2026-12-14 10:00:00.000001-0700","eventMessage":"ai-flow)", std::nullopt},
        {R"({"timestamp":1765700000,"eventMessage":"ai-flow x"})", std::nullopt},
        {R"({"eventMessage":"ai-flow x"})", std::nullopt},
        {R"({"timestamp":"t","eventMessage":"m","composedMessage":"c"})", LogEntry{"t", "m"}},
        {R"({"timestamp":"t","eventMessage":7,"composedMessage":"c"})", LogEntry{"t", "c"}},
        {R"({"timestamp":"t","eventMessage":null,"composedMessage":["c"]})", LogEntry{"t", ""}},
        {R"({"timestamp":"t","subsystem":"s","processID":12})", LogEntry{"t", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogParser::parseNDJSONLine(c.line), c.entry) << c.line;
    }
}

// Builds an expected FlowEvent in the order process, sni, port, proto, service; any flowid piece
// in the message is not part of the result.
TEST(LogParserAIFlow, ReadsPiecesByTheGeneralRule) {
    const auto flow = [](const char* process, const char* sni, std::optional<std::int64_t> port, const char* proto,
                         const char* service) {
        return FlowEvent{process, sni, port, proto, service};
    };
    // Without a flowid the message splits on spaces only, so a tab stays inside a value and only
    // the first word of a blank-holding value is kept. The marker must be the lowercase word
    // ai-flow, which may follow other text. A missing service gives nothing, but a missing port
    // only leaves port empty. A value keeps everything after its first '=', and a repeated key
    // takes its last value. Port is a signed 64-bit decimal with at most one sign:
    // 9223372036854775808 overflows, so port is empty, while +443 gives 443.
    const struct {
        const char* message;
        std::optional<FlowEvent> event;
    } cases[] = {
        {"ai-flow process=curl sni=api.openai.com port=443 proto=tcp service=OpenAI flowid=F1",
         flow("curl", "api.openai.com", 443, "tcp", "OpenAI")},
        {"  filter: ai-flow process=p sni=h port=443 proto=udp service=S\t", flow("p", "h", 443, "udp", "S")},
        {"ai-flow", std::nullopt},
        {"ai-flow ", std::nullopt},
        {"ai-flowprocess=p sni=h port=1 proto=tcp service=S", std::nullopt},
        {"AI-FLOW process=p sni=h port=1 proto=tcp service=S", std::nullopt},
        {"ai-flow process=p sni=h port=1 proto=tcp", std::nullopt},
        {"ai-flow process=p sni=h port= proto=tcp service=S", flow("p", "h", std::nullopt, "tcp", "S")},
        {"ai-flow process=p sni=h port=44x proto=tcp service=S", flow("p", "h", std::nullopt, "tcp", "S")},
        {"ai-flow process=p sni=h port=9223372036854775808 proto=tcp service=S",
         flow("p", "h", std::nullopt, "tcp", "S")},
        {"ai-flow process=p sni=h port=9223372036854775807 proto=tcp service=S", flow("p", "h", INT64_MAX, "tcp", "S")},
        {"ai-flow process=p sni=h port=+443 proto=tcp service=S", flow("p", "h", 443, "tcp", "S")},
        {"ai-flow process=p sni=h port=-7 proto=tcp service=S", flow("p", "h", -7, "tcp", "S")},
        {"ai-flow process=p sni=h port=+-7 proto=tcp service=S", flow("p", "h", std::nullopt, "tcp", "S")},
        {"ai-flow process=p sni=h port=- proto=tcp service=S", flow("p", "h", std::nullopt, "tcp", "S")},
        {"ai-flow process=p port=443 proto=tcp service=S sni=", flow("p", "", 443, "tcp", "S")},
        {"ai-flow process=p sni=a=b port=443 proto=tcp service=S", flow("p", "a=b", 443, "tcp", "S")},
        {"ai-flow process=p sni=first sni=second proto=tcp service=S", flow("p", "second", std::nullopt, "tcp", "S")},
        {"ai-flow   process=p\tx   sni=h proto=tcp service=S", flow("p\tx", "h", std::nullopt, "tcp", "S")},
        // Not the writer's shape (no flowid), so words after a blank are pieces of their own.
        {"ai-flow process=My Tool sni=h port=443 proto=tcp service=Google AI", flow("My", "h", 443, "tcp", "Google")},
        {"ai-flow process=p sni=h port=443 proto=tcp service=Google AI x=1 flowid=F proto=udp",
         flow("p", "h", 443, "udp", "Google")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogParser::parseAIFlow(c.message), c.event) << c.message;
    }
}

// The filter writes process and service names unquoted; in its own line shape they are whole.
TEST(LogParserAIFlow, TakesBlankHoldingValuesWholeInTheWritersShape) {
    // With a trailing flowid, each field runs from the last occurrence of its key to the next
    // field, so blanks and key-like words stay inside values. In the second case, process=a sni=b
    // c sni=h gives process "a sni=b c" and sni h, and in the last case the final flowid ends
    // service, so service keeps "A flowid=B".
    const struct {
        const char* message;
        FlowEvent event;
    } cases[] = {
        {"ai-flow process=My Tool (beta)/2.1 sni=generativelanguage.googleapis.com port=443 proto=tcp "
         "service=Google AI flowid=6F1C2B3A-0000-4000-8000-000000000001",
         {"My Tool (beta)/2.1", "generativelanguage.googleapis.com", 443, "tcp", "Google AI"}},
        {"ai-flow process=a sni=b c sni=h port=443 proto=tcp service=x=y z flowid=F",
         {"a sni=b c", "h", 443, "tcp", "x=y z"}},
        {"ai-flow process= sni= port= proto=other service= flowid=no-flow", {"", "", std::nullopt, "other", ""}},
        {"ai-flow process=p sni=h port=443 proto=tcp service=A flowid=B flowid=F",
         {"p", "h", 443, "tcp", "A flowid=B"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogParser::parseAIFlow(c.message), c.event) << c.message;
    }
}

// A readable stamp is moved to UTC, its fraction dropped and one second added, so
// 12:34:56.789012-0700 gives 19:34:57+0000. A stamp already on a whole second still moves on, and
// a stamp at 23:59:59 rolls over to the next day. A stamp ending in an offset that cannot be read
// as a real date, such as a day past the end of its month or a year before the range the tool
// reads, comes back unchanged. Trimmed text without an offset gets +0000 appended, so blanks alone
// give +0000.
TEST(LogParserCursor, NamesTheNextSecondInUtcOrPassesTheStampThrough) {
    const struct {
        const char* stamp;
        const char* cursor;
    } cases[] = {
        {"", "+0000"},
        {"   ", "+0000"},
        {"2026-12-14T12:34:56.789Z", "2026-12-14T12:34:56+0000"},
        {"2026-12-14 12:34:56", "2026-12-14 12:34:57+0000"},
        {"2026-12-14 12:34:56+0000", "2026-12-14 12:34:57+0000"},
        {"2026-12-14 23:59:59+0000", "2026-12-15 00:00:00+0000"},
        {"0099-12-31 23:59:59+0000", "0099-12-31 23:59:59+0000"},  // before the years the tool reads
        {"2026-12-14 12:34:56.789012-0700", "2026-12-14 19:34:57+0000"},
        {" 2026-12-14 12:34:56.789012 -0700 ", "2026-12-14 19:34:57+0000"},
        {"2026-12-14 12:34:56.5Z", "2026-12-14 12:34:57+0000"},
        {"2026-02-30 12:00:00+0000", "2026-02-30 12:00:00+0000"},
        {"2026-12-14 12:34:56.1.2-0100", "2026-12-14 12:34:56.1-0100"},
        {"garbage", "garbage+0000"},
        {"-0700", "-0700+0000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogParser::normalizeCursorTimestamp(c.stamp), c.cursor) << c.stamp;
    }
}

// Runs /usr/bin/date -u with the given arguments in the C locale and the UTC zone, fails the test
// on a non-zero exit, and strips trailing newlines from stdout.
std::string dateTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"/usr/bin/date", "-u"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::ChildOptions options;
    options.env = {"LC_ALL=C", "TZ=UTC"};
    auto result = testing::runChild(argv, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    while (!result.out.empty() && result.out.back() == '\n')
        result.out.pop_back();
    return result.out;
}

// GNU date reads the same stamps independently; the cursor is its second plus one, in UTC.
TEST(LogParserCursor, AgreesWithGnuDate) {
    // date -d turns each stamp into epoch seconds. Adding one and printing with '%F %T%z' under -u
    // gives the expected cursor, for example 19:34:57+0000 for 12:34:56.789012-0700. The
    // daylight-saving stamps show that the offset written in the stamp, not a local zone rule,
    // decides the instant.
    for (const char* stamp : {
             "2026-12-14 12:34:56.789012-0700",
             "2026-12-14 12:34:56-0700",
             "2026-03-08 01:59:59.999999-0800",  // a daylight-saving change night in the west
             "2026-03-08 03:00:00.000001-0700",
             "2026-03-29 00:59:59.5+0000",  // and in Europe
             "2026-03-29 01:00:00Z",
             "2026-12-31 23:59:59.999999Z",
             "2024-02-29 23:59:59+0530",
             "2026-06-30 18:29:59.123+0530",
             "2026-01-01 00:00:00+0000",
         }) {
        const std::string seconds = dateTool({"-d", stamp, "+%s"});
        const std::string expected = dateTool({"-d", "@" + std::to_string(std::stoll(seconds) + 1), "+%F %T%z"});
        EXPECT_EQ(LogParser::normalizeCursorTimestamp(stamp), expected) << stamp;
    }
}

}  // namespace
}  // namespace tervix::flowuploader
