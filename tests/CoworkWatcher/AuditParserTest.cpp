#include <gtest/gtest.h>

#include <string>

#include "CoworkWatcher/AuditParser.h"
#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {
namespace {
using platform::json::Value;

Value record(const char* text) {
    auto v = platform::json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(Value::object());
}

TEST(AuditParser, OneEventRecordsGiveTheirKindAndPayload) {
    const struct {
        const char* record;
        const char* kind;
        const char* payload;
    } cases[] = {
        {R"({"session_id":"s"})", "unknown", R"({"type":"","subtype":""})"},
        {R"({"type":"system","subtype":"hook_fired"})", "unknown", R"({"type":"system","subtype":"hook_fired"})"},
        {R"({"type":"mystery","subtype":7})", "unknown", R"({"type":"mystery","subtype":""})"},
        {R"({"type":"system","subtype":"init","cwd":"/w","model":"m","session_id":"in"})", "session_init",
         R"({"cwd":"/w","model":"m","tools":[],"inner_session_id":"in"})"},
        {R"({"type":"system","subtype":"permission_auto_approved","tool_name":"Bash","tool_input":"ls"})",
         "permission:auto_approved",
         R"({"tool_name":"Bash","tool_input":"ls","decision":"","reason":"","auto_approved":true})"},
        {R"({"type":"system","subtype":"permission_request","decision":"ask","reason":7})", "permission:request",
         R"({"tool_name":"","tool_input":{},"decision":"ask","reason":"","auto_approved":false})"},
        {R"({"type":"system","subtype":"status","status":"ok","message":"m"})", "system_status",
         R"({"status":"ok","message":"m"})"},
        {R"({"type":"system","subtype":"compact_boundary","pre_tokens":"9"})", "compact_boundary",
         R"({"compact_type":"","pre_tokens":"9"})"},
        {R"({"type":"result","summary":"done","num_turns":3})", "result:unknown",
         R"({"subtype":"","summary":"done","num_turns":3})"},
        {R"({"type":"result","subtype":"success","total_cost_usd":0.5,"duration_ms":null})", "result:success",
         R"({"subtype":"success","summary":"","total_cost_usd":0.5,"duration_ms":null})"},
        {R"({"type":"tool_use_summary","tool_name":"Read","is_error":"yes"})", "tool_use_summary",
         R"({"tool_name":"Read","tool_use_id":"","is_error":false,"summary":""})"},
        {R"({"type":"rate_limit_event","status":"limited","tokens_used":5})", "rate_limit",
         R"({"status":"limited","tokens_used":5})"},
    };
    for (const auto& c : cases) {
        const auto events = AuditParser::parse(record(c.record));
        ASSERT_EQ(events.size(), 1U) << c.record;
        EXPECT_EQ(events[0].kind, c.kind) << c.record;
        EXPECT_EQ(events[0].payload, record(c.payload)) << c.record;
        EXPECT_EQ(events[0].raw, record(c.record)) << c.record;
    }
}

TEST(AuditParser, UserRecordsReportMessagesAndToolResultsOnly) {
    const std::string longText(600, 'x');
    const struct {
        std::string record;
        std::vector<std::pair<std::string, std::string>> events;  // kind, payload
    } cases[] = {
        {R"({"type":"user","message":{"content":""}})", {}},
        {R"({"type":"user","message":{}})", {}},
        {R"({"type":"user","message":"hi"})", {}},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},"x"]}})", {}},
        {R"({"type":"user","message":{"content":"hello"}})", {{"user_message", R"({"text":"hello"})"}}},
        {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},
            {"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[{"type":"text","text":"one"},
            {"type":"image"},{"content":"two"}]}]}})",
         {{"tool_result", R"({"tool_use_id":"t1","is_error":true,"content":"one\ntwo"})"}}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + longText + R"("}]}})",
         {{"tool_result", R"({"tool_use_id":"","is_error":false,"content":")" + std::string(500, 'x') + R"("})"}}},
        {R"({"type":"user","message":{"content":[{"type":"tool_result","content":42},{"type":"tool_result"}]}})",
         {{"tool_result", R"({"tool_use_id":"","is_error":false,"content":"42"})"},
          {"tool_result", R"({"tool_use_id":"","is_error":false,"content":""})"}}},
    };
    for (const auto& c : cases) {
        const auto events = AuditParser::parse(record(c.record.c_str()));
        ASSERT_EQ(events.size(), c.events.size()) << c.record;
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.events[i].first) << c.record;
            EXPECT_EQ(events[i].payload, record(c.events[i].second.c_str())) << c.record;
        }
    }
}

TEST(AuditParser, AssistantRecordGivesItsMessageThenEachToolUseInOrder) {
    const auto events = AuditParser::parse(record(R"({"type":"assistant","sessionId":"S","timestamp":"T",
        "message":{"id":"msg1","model":"opus","content":[
          {"type":"text","text":"first"},{"type":"tool_use","id":"u1","name":"Bash","input":{"c":"ls"}},
          {"type":"text","text":""},{"type":"thinking","text":"hidden"},
          {"type":"tool_use","id":"u2","name":"Read"},{"type":"text","text":"second"}]}})"));
    ASSERT_EQ(events.size(), 3U);
    EXPECT_EQ(events[0].kind, "assistant");
    EXPECT_EQ(events[0].payload, record(R"({"message_id":"msg1","model":"opus","text":"first\nsecond","usage":{},
        "tool_uses":[{"tool_use_id":"u1","tool_name":"Bash","tool_input":{"c":"ls"}},
                     {"tool_use_id":"u2","tool_name":"Read","tool_input":{}}]})"));
    EXPECT_EQ(events[1].kind, "tool_use");
    EXPECT_EQ(events[1].payload, record(R"({"tool_use_id":"u1","tool_name":"Bash","tool_input":{"c":"ls"},
        "model":"opus","message_id":"msg1"})"));
    EXPECT_EQ(events[2].payload["tool_use_id"], "u2");
    for (const auto& e : events) {
        EXPECT_EQ(e.sessionID, "S");
        EXPECT_EQ(e.timestamp, "T");
    }
}

TEST(AuditParser, UsageCountsComeFromNumbersAndDecimalStrings) {
    const auto events = AuditParser::parse(record(R"({"type":"assistant","message":{"usage":{
        "input_tokens":"42","output_tokens":"4x2","cache_creation_input_tokens":3.9}}})"));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].payload["usage"], record(R"({"input_tokens":42,"output_tokens":0,
        "cache_creation_input_tokens":3,"cache_read_input_tokens":0})"));

    const struct {
        const char* value;
        std::int64_t want;
    } cases[] = {
        {"42", 42},      {R"("42")", 42}, {R"("+7")", 7},
        {R"("-7")", -7}, {R"("")", 0},    {R"("+")", 0},
        {R"("+-7")", 0}, {R"(" 7")", 0},  {R"("9223372036854775808")", 0},
        {"-3.9", -3},    {"1e300", 0},    {"null", 0},
        {"[1]", 0},      {"true", 0},     {"18446744073709551615", 0},
    };
    for (const auto& c : cases) {
        const Value v = record(c.value);
        EXPECT_EQ(AuditParser::intFrom(&v), c.want) << c.value;
    }
    EXPECT_EQ(AuditParser::intFrom(nullptr), 0);
}

TEST(AuditParser, CommonFieldsFallBackInOrder) {
    platform::ManualClock clock(platform::TimePoint{std::chrono::milliseconds(1765700000123)});
    const struct {
        const char* record;
        const char* sessionID;
        const char* timestamp;
    } cases[] = {
        {R"({"_audit_timestamp":"A","timestamp":"T","session_id":"s","sessionId":"c"})", "s", "A"},
        {R"({"_audit_timestamp":1,"timestamp":"T","session_id":1,"sessionId":"c"})", "c", "T"},
        {R"({"message":{"id":"m","session_id":"inner"}})", "inner", "2025-12-14T08:13:20.123Z"},
        {R"({"message":{"id":"m"}})", "m", "2025-12-14T08:13:20.123Z"},
        {R"({"message":"m"})", "", "2025-12-14T08:13:20.123Z"},
    };
    for (const auto& c : cases) {
        const auto events = AuditParser::parse(record(c.record), &clock);
        ASSERT_EQ(events.size(), 1U) << c.record;
        EXPECT_EQ(events[0].sessionID, c.sessionID) << c.record;
        EXPECT_EQ(events[0].timestamp, c.timestamp) << c.record;
    }
}

TEST(AuditParser, TheCutCountsUserPerceivedCharacters) {
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // regional indicators F, R
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // joined by ZWJ
    const std::string accented = "e\xCC\x81";                                        // e + combining acute
    for (const std::string& unit : {flag, family, accented}) {
        std::string text;
        for (int i = 0; i < 501; ++i) {
            text += unit;
        }
        const Value v = text;
        const std::string cut = AuditParser::summarizeContent(&v, 500);
        EXPECT_EQ(cut.size(), unit.size() * 500) << unit;
        EXPECT_EQ(cut, text.substr(0, unit.size() * 500));
    }
}

}  // namespace
}  // namespace tervix::coworkwatcher
