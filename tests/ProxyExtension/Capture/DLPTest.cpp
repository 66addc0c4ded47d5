#include "ProxyExtension/Capture/DLP.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "Platform/Log/Log.h"
#include "ProxyExtension/Capture/DLPRules.h"

namespace tervix::DLP {
namespace {

using Findings = std::vector<Finding>;

TEST(DLP, RulesRedactInOrderWithCounts) {
    const std::string key15 = "sk-Abcdefghij12345";  // 15 characters after the separator
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        Findings findings;
    };
    const Case cases[] = {
        {"an address and an SSN twice each",
         "Mail jane.doe@example.com about 123-45-6789, then jane.doe@example.com again for 123-45-6789.",
         "Mail [REDACTED_EMAIL] about [REDACTED_SSN], then [REDACTED_EMAIL] again for [REDACTED_SSN].",
         {{"email", 2}, {"ssn", 2}}},
        {"two SSNs one blank apart are one card number",
         "123-45-6789 987-65-4321",
         "[REDACTED_CREDIT_CARD]-4321",
         {{"credit_card", 1}}},
        {"20 plain digits stay", "id 12345678901234567890 end", "id 12345678901234567890 end", {}},
        {"16 digits in groups of four",
         "card 4111 1111 1111 1111 ok",
         "card [REDACTED_CREDIT_CARD] ok",
         {{"credit_card", 1}}},
        {"bearer with a provider key loses only the key",
         "Authorization: Bearer " + key15,
         "Authorization: Bearer [REDACTED_API_KEY]",
         {{"api_key", 1}}},
        {"bearer token",
         "authorization: BEARER abcdefghij.klmnop_q",
         "authorization: [REDACTED_BEARER]",
         {{"bearer", 1}}},
        {"a replaced address is not a secret",
         "from averyveryverylongname12345@example.com",
         "from [REDACTED_EMAIL]",
         {{"email", 1}}},
        {"a long word with letters and digits",
         "token abcdefghijklmnopqrstuvw1 x",
         "token [REDACTED_SECRET] x",
         {{"secret", 1}}},
        {"a long word without a digit stays", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz", {}},
        {"Arabic-Indic SSN",
         "ssn \u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669.",
         "ssn [REDACTED_SSN].",
         {{"ssn", 1}}},
        {"sk- key with 15 after the separator", key15, "[REDACTED_API_KEY]", {{"api_key", 1}}},
        {"pk_ key", "x pk_live0123456789abcd", "x [REDACTED_API_KEY]", {{"api_key", 1}}},
        {"rk- key", "rk-a12345678901234", "[REDACTED_API_KEY]", {{"api_key", 1}}},
        {"14 after the separator is no key", "sk-Abcdefghij1234", "sk-Abcdefghij1234", {}},
        {"upper-case prefix is no key", "SK-Abcdefghij12345", "SK-Abcdefghij12345", {}},
        {"nothing to find", "plain words only", "plain words only", {}},
    };
    for (const Case& c : cases) {
        const Redaction r = redact(c.text);
        EXPECT_EQ(r.text, c.expected) << c.name;
        EXPECT_EQ(r.findings, c.findings) << c.name;
    }
}

TEST(DLP, FindingsSerialiseAsTypeAndCount) {
    const Findings findings{{"email", 2}, {"ssn", 1}};
    EXPECT_EQ(platform::json::dumpCompact(findingsJSON(findings)),
              R"([{"count":2,"type":"email"},{"count":1,"type":"ssn"}])");
}

// Random texts rich in the characters the two rewritten rules care about: run characters,
// address punctuation, blanks, a precomposed and a combining accent, a non-ASCII digit.
std::string randomText(std::mt19937& rng) {
    static const std::vector<std::string> alphabet = [] {
        std::vector<std::string> out;
        for (char c = 'a'; c <= 'z'; ++c)
            out.emplace_back(1, c);
        for (char c = 'A'; c <= 'Z'; ++c)
            out.emplace_back(1, c);
        for (char c = '0'; c <= '9'; ++c)
            out.emplace_back(1, c);
        for (const char* s : {"-", "_", ".", "@", "%", "+", " ", "\u00e9", "\u0301", "\u0663"})
            out.emplace_back(s);
        return out;
    }();
    // A narrow alphabet makes addresses, boundaries and long runs far more frequent.
    static const std::vector<std::string> narrow = {"a", "b",      "7",      "-",  "_",   ".",   "@",       " ",
                                                    "é", "\u0301", "\u0663", "co", "sk-", "pk_", "Bearer ", "\t"};
    // Numbers in groups, for the card and social security rules.
    static const std::vector<std::string> digits = {"4", "7", "0", "\u0663", " ", "-", "a", "_", "-12", "1234 "};
    const auto choice = rng() % 3;
    const auto& pool = choice == 0 ? alphabet : choice == 1 ? narrow : digits;
    std::uniform_int_distribution<size_t> length(0, 60);
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::string out;
    for (size_t n = length(rng); out.size() < 60 && n > 0; --n)
        out += pool[pick(rng)];
    return out;
}

Pattern plain(const Rule& rule) {
    auto regex = platform::Regex::compile(rule.expression);
    EXPECT_TRUE(regex);
    return {std::string(rule.type), std::move(*regex), Matching::WholeText};
}

TEST(DLP, LinearFormsMatchThePlainExpressions) {
    std::vector<Pattern> reference;
    for (const Rule& rule : kRules)
        reference.push_back(plain(rule));
    const std::vector<Pattern>& stored = patterns();
    ASSERT_EQ(stored.size(), kRules.size());

    std::mt19937 rng(20240611);
    std::vector<size_t> hits(kRules.size());
    for (int i = 0; i < 100000; ++i) {
        const std::string text = randomText(rng);
        for (size_t rule = 0; rule < kRules.size(); ++rule) {
            if (kRules[rule].stored == kRules[rule].expression && kRules[rule].matching == Matching::WholeText)
                continue;
            const Redaction expected = redactWith(std::span(&reference[rule], 1), text, 100000);
            const Redaction actual = redactWith(std::span(&stored[rule], 1), text, 100000);
            ASSERT_EQ(actual.text, expected.text) << kRules[rule].type << " on \"" << text << "\"";
            ASSERT_EQ(actual.findings, expected.findings) << kRules[rule].type << " on \"" << text << "\"";
            if (!expected.findings.empty()) ++hits[rule];
        }
        if (i % 5 != 0) continue;  // the whole chain, on a share of the texts
        const Redaction all = redactWith(reference, text, 100000);
        const Redaction linear = redact(text);
        ASSERT_EQ(linear.text, all.text) << text;
        ASSERT_EQ(linear.findings, all.findings) << text;
    }
    // The comparison means something only when the rewritten rules fire often.
    EXPECT_GT(hits[0], 500u);   // email
    EXPECT_GT(hits[1], 100u);   // api_key
    EXPECT_GT(hits[2], 100u);   // bearer
    EXPECT_GT(hits[3], 1000u);  // secret
    EXPECT_GT(hits[4], 1000u);  // credit_card
    EXPECT_GT(hits[5], 30u);    // ssn
}

std::string repeated(std::string_view unit, size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size)
        out += unit;
    return out;
}

class DLPLog : public ::testing::Test {
protected:
    void SetUp() override { platform::setLogSink(sink); }
    void TearDown() override { platform::setLogSink(nullptr); }
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
};

TEST_F(DLPLog, LargeAdversarialBodiesRedactWithoutRunningOutOfTime) {
    constexpr size_t kMiB = 1 << 20;
    const std::string letters = repeated("abcdefghijklmnopqrstuvwxyz", kMiB);
    const std::string base64url = repeated("QmFzZTY0-dXJs_dGV4dA0123456789", kMiB);
    const std::string hyphenated = repeated("a-", kMiB);
    const std::string bearer = "Bearer " + base64url;

    EXPECT_EQ(redact(letters).findings, Findings{});
    const Redaction secret = redact(base64url);
    EXPECT_EQ(secret.text, "[REDACTED_SECRET]");
    EXPECT_EQ(secret.findings, (Findings{{"secret", 1}}));
    EXPECT_EQ(redact(hyphenated).findings, Findings{});
    EXPECT_EQ(redact(bearer).findings, (Findings{{"bearer", 1}}));
    EXPECT_EQ(sink->messages(), std::vector<std::string>{});
}

TEST_F(DLPLog, RuleOutOfTimeReplacesTheWholeTextAndLogsNoContent) {
    // An address whose domain never ends in a top-level name: the rule reads it all.
    const std::string body = "secret text " + repeated("abcdefghij", 1 << 20) + "@" + repeated("abcdefghij", 1 << 20);
    const Redaction r = redactWith(patterns(), body, 1);
    EXPECT_EQ(r.text, "[REDACTED_EMAIL]");
    EXPECT_EQ(r.findings, (Findings{{"email", 1}}));
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::Error);
    EXPECT_NE(entries[0].message.find("email"), std::string::npos);
    EXPECT_EQ(entries[0].message.find("secret text"), std::string::npos);
    EXPECT_EQ(entries[0].message.find("abcdefghij"), std::string::npos);
}

}  // namespace
}  // namespace tervix::DLP
