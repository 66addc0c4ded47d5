#include "ProxyExtension/Capture/CaptureQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <set>

namespace tervix {
namespace capture_queue_test {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

class RecordingSink final : public CaptureQueueSink {
public:
    void enqueue(json::Value capture) override { captures.push_back(std::move(capture)); }
    void enqueueFlow(json::Value flow) override { flows.push_back(std::move(flow)); }
    std::vector<json::Value> captures;
    std::vector<json::Value> flows;
};

std::set<std::string> keysOf(const json::Value& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.insert(key);
    return keys;
}

std::map<std::string, std::int64_t> findingCounts(const json::Value& findings) {
    std::map<std::string, std::int64_t> out;
    for (const json::Value& finding : findings) {
        EXPECT_EQ(keysOf(finding), (std::set<std::string>{"count", "type"}));
        out[finding.at("type").get<std::string>()] += finding.at("count").get<std::int64_t>();
    }
    return out;
}

class CaptureQueueTest : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogSink(logs); }
    void TearDown() override { platform::setLogSink(nullptr); }

    // 2026-01-31T12:34:56.789Z: the fraction must not reach the record.
    platform::ManualClock clock{platform::TimePoint{} + 1769862896789ms};
    RecordingSink sink;
    CaptureQueue queue{sink, clock};
    std::shared_ptr<platform::CapturingLogSink> logs = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(CaptureQueueTest, BuiltRecordsCarryTheListedKeysAndValues) {
    struct Case {
        const char* name;
        std::string service;
        std::string request;
        std::string response;
        std::optional<std::int64_t> promptTokens, completionTokens;
        std::string model;
        json::Value requestBody;
        std::map<std::string, std::int64_t> findings;
        std::vector<std::string> findingOrder;  // checked when there is no response
    };
    const Case cases[] = {
        {"JSON object, address in both bodies",
         "OpenAI",
         R"({"model":"gpt-4o","messages":[{"role":"user","content":"mail ann@example.com"}]})",
         "I wrote to ann@example.com for 123-45-6789",
         12,
         3,
         "gpt-4o",
         json::parse(R"({"model":"gpt-4o","messages":[{"role":"user","content":"mail [REDACTED_EMAIL]"}]})").value(),
         {{"email", 2}, {"ssn", 1}},
         {}},
        {"JSON array has no model",
         "Anthropic",
         R"([{"model":"m"}])",
         "",
         std::nullopt,
         std::nullopt,
         "",
         json::parse(R"([{"model":"m"}])").value(),
         {},
         {}},
        {"numeric model",
         "Google AI",
         R"({"model":5,"x":"y"})",
         "",
         7,
         std::nullopt,
         "",
         json::parse(R"({"model":5,"x":"y"})").value(),
         {},
         {}},
        {"form text is raw",
         "Cursor",
         "user=joe@example.com&x=1",
         "",
         std::nullopt,
         std::nullopt,
         "",
         json::Value{{"raw", "user=[REDACTED_EMAIL]&x=1"}},
         {{"email", 1}},
         {"email"}},
        {"text made invalid by a replacement is raw; model read before",
         "OpenAI",
         R"({"model":"m1","n":4111111111111111,"to":"a@b.co","id":"123-45-6789"})",
         "",
         std::nullopt,
         std::nullopt,
         "m1",
         json::Value{
             {"raw", R"({"model":"m1","n":[REDACTED_CREDIT_CARD],"to":"[REDACTED_EMAIL]","id":"[REDACTED_SSN]"})"}},
         {{"email", 1}, {"credit_card", 1}, {"ssn", 1}},
         {"email", "credit_card", "ssn"}},
    };
    for (const Case& c : cases) {
        sink.captures.clear();
        queue.emitFull("api.example.com", c.service, "Code Helper",
                       HTTPExchange{"POST", "/v1/chat", c.request, c.response, c.promptTokens, c.completionTokens});
        ASSERT_EQ(sink.captures.size(), 1u) << c.name;
        const json::Value& r = sink.captures[0];

        std::set<std::string> keys{"occurred_at", "process_name", "provider",     "host",         "path",
                                   "method",      "model",        "request_body", "capture_tier", "dlp_findings"};
        if (!c.response.empty()) keys.insert("response_body");
        if (c.promptTokens) keys.insert("prompt_tokens");
        if (c.completionTokens) keys.insert("completion_tokens");
        EXPECT_EQ(keysOf(r), keys) << c.name;

        EXPECT_TRUE(std::regex_match(r.at("occurred_at").get<std::string>(),
                                     std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")))
            << c.name;
        EXPECT_EQ(r.at("occurred_at"), "2026-01-31T12:34:56Z") << c.name;
        const std::map<std::string, std::string> providers{
            {"OpenAI", "openai"}, {"Anthropic", "anthropic"}, {"Google AI", "google ai"}, {"Cursor", "cursor"}};
        EXPECT_EQ(r.at("provider"), providers.at(c.service)) << c.name;
        EXPECT_EQ(r.at("process_name"), "Code Helper");
        EXPECT_EQ(r.at("host"), "api.example.com");
        EXPECT_EQ(r.at("path"), "/v1/chat");
        EXPECT_EQ(r.at("method"), "POST");
        EXPECT_EQ(r.at("model"), c.model) << c.name;
        EXPECT_EQ(r.at("request_body"), c.requestBody) << c.name;
        if (c.promptTokens) {
            EXPECT_EQ(r.at("prompt_tokens"), *c.promptTokens) << c.name;
        }
        if (c.completionTokens) {
            EXPECT_EQ(r.at("completion_tokens"), *c.completionTokens) << c.name;
        }
        EXPECT_EQ(r.at("capture_tier"), c.findings.empty() ? "full" : "redacted") << c.name;
        EXPECT_EQ(findingCounts(r.at("dlp_findings")), c.findings) << c.name;
        if (c.response.empty()) {
            std::vector<std::string> order;
            for (const json::Value& f : r.at("dlp_findings"))
                order.push_back(f.at("type"));
            EXPECT_EQ(order, c.findingOrder) << c.name;
        }
    }
}

TEST_F(CaptureQueueTest, ResponseTextIsRedactedUnderText) {
    queue.emitFull("api.openai.com", "OpenAI", "p",
                   HTTPExchange{"POST", "/", R"({"model":"x"})", "call 123-45-6789", 1, 2});
    ASSERT_EQ(sink.captures.size(), 1u);
    EXPECT_EQ(sink.captures[0].at("response_body"), (json::Value{{"text", "call [REDACTED_SSN]"}}));
    EXPECT_TRUE(logs->contains("CAPTURED OpenAI api.openai.com req=13 resp=16"));
}

TEST_F(CaptureQueueTest, EmptyBlankOrUndecodableBodiesBuildNoRecord) {
    for (const std::string& body :
         {std::string(" \t\r\n \u3000\n"), std::string(), std::string("{\"a\":\"\xff\xfe\"}")})
        queue.emitFull("api.openai.com", "OpenAI", "p",
                       HTTPExchange{"POST", "/", body, "answer", std::nullopt, std::nullopt});
    EXPECT_TRUE(sink.captures.empty());
    EXPECT_EQ(logs->count("skip empty request body (api.openai.com)"), 3u);
    EXPECT_FALSE(logs->contains("CAPTURED"));
}

TEST_F(CaptureQueueTest, RelayedConnectionBecomesAFlowRecordAndLogsItsReason) {
    clock.advance(2s);
    queue.recordMetadataOnly("api.anthropic.com", "curl", "Anthropic", "not-enabled");
    ASSERT_EQ(sink.flows.size(), 1u);
    EXPECT_EQ(sink.flows[0], (json::Value{{"occurred_at", "2026-01-31T12:34:58Z"},
                                          {"process_name", "curl"},
                                          {"sni_hostname", "api.anthropic.com"},
                                          {"destination_port", 443},
                                          {"protocol", "tcp"},
                                          {"ai_service", "Anthropic"},
                                          {"matched_domain", "api.anthropic.com"}}));
    EXPECT_TRUE(logs->contains("metadata-only Anthropic api.anthropic.com (not-enabled)"));
    EXPECT_TRUE(sink.captures.empty());
}

TEST_F(CaptureQueueTest, ProcessNamesThatAreNotUTF8AreRepaired) {
    const std::string process = "Helper\xff\xfe (GPU)";
    queue.emitFull("api.openai.com", "OpenAI", process,
                   HTTPExchange{"POST", "/", "{}", "", std::nullopt, std::nullopt});
    queue.recordMetadataOnly("api.openai.com", process, "OpenAI", "pinned");
    ASSERT_EQ(sink.captures.size(), 1u);
    ASSERT_EQ(sink.flows.size(), 1u);
    for (const json::Value* record : {&sink.captures[0], &sink.flows[0]}) {
        EXPECT_EQ(record->at("process_name"), "Helper\uFFFD\uFFFD (GPU)");
        EXPECT_NO_THROW((void)record->dump());
    }
}

}  // namespace
}  // namespace capture_queue_test
}  // namespace tervix
