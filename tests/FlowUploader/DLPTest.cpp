#include "FlowUploader/DLP.h"

#include <gtest/gtest.h>

#include <random>

namespace tervix::flowuploader::DLP {
namespace {

namespace json = platform::json;

json::Value findings(std::initializer_list<std::pair<const char*, int>> list) {
    json::Value out = json::Value::array();
    for (const auto& [type, count] : list)
        out.push_back({{"type", type}, {"count", count}});
    return out;
}

json::Value raw(const std::string& text) {
    return {{"raw", text}};
}

TEST(UploaderDLP, RedactsBodiesByTheirKind) {
    struct Case {
        const char* name;
        std::optional<json::Value> body;
        json::Value expected;
        json::Value findings;
    };
    const Case cases[] = {
        {"a sentence with one address", "Please mail jane.doe@example.com today.",
         raw("Please mail [REDACTED_EMAIL] today."), findings({{"email", 1}})},
        {"nothing to find", "plain words only", raw("plain words only"), findings({})},
        {"JSON text of an object comes back parsed",
         R"({"messages":[{"role":"user","content":"write to bob@corp.io"}]})",
         json::parse(R"({"messages":[{"role":"user","content":"write to [REDACTED_EMAIL]"}]})").value(),
         findings({{"email", 1}})},
        {"an object is scanned inside", json::parse(R"({"q":"ssn 123-45-6789","n":[1,2]})").value(),
         json::parse(R"({"q":"ssn [REDACTED_SSN]","n":[1,2]})").value(), findings({{"ssn", 1}})},
        {"a list stays a list", json::parse(R"(["a","b"])").value(), json::parse(R"(["a","b"])").value(), findings({})},
        {"a number", json::Value(42), raw("42"), findings({})},
        {"a Boolean", json::Value(true), raw("true"), findings({})},
        {"null", json::Value(nullptr), raw("null"), findings({})},
        {"absent", std::nullopt, json::Value::object(), findings({})},
        {"JSON text of a bare number is text", "17", raw("17"), findings({})},
        {"a card held as a JSON number breaks the JSON", json::parse(R"({"card":4111111111111111})").value(),
         raw(R"({"card":[REDACTED_CREDIT_CARD]})"), findings({{"credit_card", 1}})},
    };
    for (const Case& c : cases) {
        const Redaction r = redact(c.body ? &*c.body : nullptr);
        EXPECT_EQ(r.value, c.expected) << c.name;
        EXPECT_EQ(r.findings, c.findings) << c.name;
    }
}

TEST(UploaderDLP, PatternsReplaceAtTheirThresholds) {
    struct Case {
        std::string text;
        std::string expected;
        json::Value findings;
    };
    const Case cases[] = {
        {"Authorization: Bearer abcdefghijklmno", "Authorization: Bearer abcdefghijklmno", findings({})},
        {"Authorization: Bearer abcdefghijklmnop", "Authorization: [REDACTED_BEARER]", findings({{"bearer", 1}})},
        {"bearer\tabc.def_ghi-jklmnop", "[REDACTED_BEARER]", findings({{"bearer", 1}})},
        {"BEARER abcdefghijklmnopqr", "BEARER abcdefghijklmnopqr", findings({})},
        {"key sk-Abcdefghij12345", "key [REDACTED_API_KEY]", findings({{"api_key", 1}})},
        {"key sk-Abcdefghij1234", "key sk-Abcdefghij1234", findings({})},
        {"pk_live0123456789abcd rk-a12345678901234", "[REDACTED_API_KEY] [REDACTED_API_KEY]",
         findings({{"api_key", 2}})},
        {"task-Abcdefghij12345", "task-Abcdefghij12345", findings({})},
        {"ssn 123-45-6789.", "ssn [REDACTED_SSN].", findings({{"ssn", 1}})},
        {"ssn 123-45-67890.", "ssn 123-45-67890.", findings({})},
        // A key behind "Bearer" goes first, and what is left is too short for a token.
        {"Bearer sk-Abcdefghij12345", "Bearer [REDACTED_API_KEY]", findings({{"api_key", 1}})},
        {"a@b.co and c@d.org, e@f", "[REDACTED_EMAIL] and [REDACTED_EMAIL], e@f", findings({{"email", 2}})},
    };
    for (const Case& c : cases) {
        const TextRedaction r = redactText(c.text);
        EXPECT_EQ(r.text, c.expected) << c.text;
        EXPECT_EQ(r.findings, c.findings) << c.text;
    }
}

TEST(UploaderDLP, OnlyCardNumbersThatPassTheChecksumAreReplaced) {
    const std::string cards[] = {"4111 1111 1111 1111", "5555-5555-5555-4444", "378282246310005", "4222222222222"};
    for (const std::string& card : cards) {
        const TextRedaction hit = redactText("pay with " + card + " now");
        EXPECT_EQ(hit.text, "pay with [REDACTED_CREDIT_CARD] now") << card;
        EXPECT_EQ(hit.findings, findings({{"credit_card", 1}})) << card;

        std::string changed = card;
        changed.back() = changed.back() == '9' ? '0' : static_cast<char>(changed.back() + 1);
        const TextRedaction miss = redactText("pay with " + changed + " now");
        EXPECT_EQ(miss.text, "pay with " + changed + " now") << changed;
        EXPECT_EQ(miss.findings, findings({})) << changed;
    }
    // 17 digits in a row: no boundary after 13 to 16 of them.
    EXPECT_EQ(redactText("n 41111111111111111 n").findings, findings({}));
}

TEST(UploaderDLP, RangesCountUtf16UnitsAndDigitsOfEveryScript) {
    // Astral characters take two UTF-16 units each; Arabic-Indic digits are digits to \d.
    const std::string arabicCard =
        "\u0664\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 \u0661\u0661\u0661\u0661 "
        "\u0661\u0661\u0661\u0661";
    const TextRedaction r =
        redactText("\U0001F600\U0001F680 mail x@y.io, card " + arabicCard + " \U0001F600 ssn 123-45-6789 end");
    EXPECT_EQ(r.text,
              "\U0001F600\U0001F680 mail [REDACTED_EMAIL], card [REDACTED_CREDIT_CARD] \U0001F600 ssn [REDACTED_SSN] "
              "end");
    EXPECT_EQ(r.findings, findings({{"email", 1}, {"ssn", 1}, {"credit_card", 1}}));
}

TEST(UploaderDLP, LuhnCountsDigitsOfAnyScriptAndOnly13To19) {
    struct Case {
        std::string candidate;
        bool valid;
    };
    const Case cases[] = {
        {"4111 1111 1111 1111", true},
        {"4111-1111-1111-1112", false},
        {"4222222222222", true},
        {"422222222222", false},          // 12 digits
        {"4111111111111111111", false},   // 19 digits, wrong sum
        {"0000000000000000000", true},    // 19 digits
        {"00000000000000000000", false},  // 20 digits
        {"\u0664\u0662\u0662\u0662\u0662\u0662\u0662\u0662\u0662\u0662\u0662\u0662\u0662", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(luhnValid(c.candidate), c.valid) << c.candidate;
}

TEST(UploaderDLP, MergeSumsPerTypeAndSkipsMalformedFindings) {
    const json::Value request = findings({{"email", 1}, {"ssn", 2}});
    const json::Value response = json::parse(
                                     R"([{"type":"email","count":2},{"type":7,"count":5},{"count":1},
                                         {"type":"bearer","count":"3"},{"type":"ssn","count":1.5}])")
                                     .value();
    json::Value merged = merge(request, response);
    std::sort(merged.begin(), merged.end());
    json::Value expected = findings({{"bearer", 0}, {"email", 3}, {"ssn", 2}});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(merged, expected);
    EXPECT_EQ(merge(json::Value::array(), json::Value::array()), json::Value::array());
}

TEST(UploaderDLP, PatternThatRunsOutOfTimeReplacesTheWholeText) {
    const std::string body = "secret text " + std::string(1 << 20, 'a') + "@" + std::string(1 << 20, 'b');
    const TextRedaction r = redactWith(patterns(), body, 1);
    EXPECT_EQ(r.text, "[REDACTED_EMAIL]");
    EXPECT_EQ(r.findings, findings({{"email", 1}}));
}

TEST(UploaderDLP, LongLocalPartRunsFinishWithinTheLimit) {
    std::string run;
    while (run.size() < (1u << 20))
        run += "abc.def_ghi+jkl%mno-pqr0123456789";
    EXPECT_EQ(redactText(run).findings, findings({}));
    EXPECT_EQ(redactText(run + "@nodomain").findings, findings({}));
    EXPECT_EQ(redactText(run + "@example.com").findings, findings({{"email", 1}}));
}

// Random texts rich in what the address rule cares about: run characters, "@", dots,
// blanks, letters outside ASCII and astral characters.
std::string randomText(std::mt19937& rng) {
    static const std::vector<std::string> pool = {"a", "b", "Z",      "7",          "-",  "_",    ".",   "@",      "%",
                                                  "+", " ", "\u00e9", "\U0001F600", "co", "x.io", "sk-", "Bearer "};
    std::uniform_int_distribution<std::size_t> length(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    std::string out;
    for (std::size_t n = length(rng); n > 0; --n)
        out += pool[pick(rng)];
    return out;
}

TEST(UploaderDLP, StoredFormsMatchThePlainExpressions) {
    std::vector<Pattern> plain;
    for (const Rule& rule : kRules) {
        auto regex = platform::Regex::compile(rule.expression);
        ASSERT_TRUE(regex) << rule.name;
        plain.push_back({std::string(rule.name), std::move(*regex), Matching::WholeText, rule.name == "credit_card"});
    }
    const std::vector<Pattern>& stored = patterns();
    ASSERT_EQ(stored.size(), plain.size());

    std::mt19937 rng(20261215);
    std::size_t addresses = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string text = randomText(rng);
        const TextRedaction expected = redactWith(std::span(&plain[0], 1), text, 100000);
        const TextRedaction actual = redactWith(std::span(&stored[0], 1), text, 100000);
        ASSERT_EQ(actual.text, expected.text) << text;
        ASSERT_EQ(actual.findings, expected.findings) << text;
        if (!expected.findings.empty()) ++addresses;
        const TextRedaction all = redactWith(plain, text, 100000);
        const TextRedaction chain = redactText(text);
        ASSERT_EQ(chain.text, all.text) << text;
        ASSERT_EQ(chain.findings, all.findings) << text;
    }
    // The comparison means something only when addresses are common.
    EXPECT_GT(addresses, 1000u);
}

}  // namespace
}  // namespace tervix::flowuploader::DLP
