#include "ProxyExtension/DNS/DNSInterceptor.h"

#include <gtest/gtest.h>

#include "tests/ProxyExtension/DNSMessages.h"

namespace tervix {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::DNSQuery;

Bytes with(Bytes bytes, size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

Bytes truncated(Bytes bytes, size_t drop) {
    bytes.resize(bytes.size() - drop);
    return bytes;
}

TEST(DNSInterceptor, ParseQuestionTable) {
    const Bytes plain = DNSQuery{}.bytes();
    const size_t plainEnd = plain.size();
    const std::string a63(63, 'a');
    struct Case {
        const char* name;
        Bytes datagram;
        std::optional<std::string> qname;  // nothing: no question
        std::uint16_t qtype = 65;
        size_t questionEnd = 0;
    };
    const Case cases[] = {
        {"https_question", plain, "api.example.test", 65, plainEnd},
        {"a_question", DNSQuery{.type = 1}.bytes(), "api.example.test", 1, plainEnd},
        {"header_only", Bytes(12, 0), std::nullopt},
        {"response", with(plain, 2, 0x81), std::nullopt},
        {"no_question", with(plain, 5, 0), std::nullopt},
        {"label_of_64", DNSQuery{.labels = {std::string(64, 'a')}}.bytes(), std::nullopt},
        {"label_of_63", DNSQuery{.labels = {std::string(63, 'a')}}.bytes(), std::string(63, 'a'), 65, 12 + 1 + 63 + 5},
        {"compression_pointer", Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 65, 0, 1}, std::nullopt},
        {"label_past_end", Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a', 'b'}, std::nullopt},
        {"not_utf8", DNSQuery{.labels = {"\xff\xfe", "test"}}.bytes(), std::nullopt},
        {"class_missing", truncated(plain, 2), std::nullopt},
        {"type_missing", truncated(plain, 4), std::nullopt},
        {"root_name", DNSQuery{.labels = {}}.bytes(), std::nullopt},
        {"upper_case", DNSQuery{.labels = {"API", "Example", "TEST"}}.bytes(), "api.example.test", 65, plainEnd},
        {"non_ascii_upper_case", DNSQuery{.labels = {"\xc3\x84pi", "test"}}.bytes(), "\xc3\xa4pi.test", 65,
         12 + 1 + 4 + 1 + 4 + 5},
        {"edns", DNSQuery{.edns = true}.bytes(), "api.example.test", 65, plainEnd},
        // 3 x (1 + 63) + 1 + 61 + the final zero: 255 octets on the wire, the most a name may have.
        {"name_of_255_octets", DNSQuery{.labels = {a63, a63, a63, std::string(61, 'a')}}.bytes(),
         a63 + "." + a63 + "." + a63 + "." + std::string(61, 'a'), 65, 12 + 255 + 4},
        {"name_of_256_octets", DNSQuery{.labels = {a63, a63, a63, std::string(62, 'a')}}.bytes(), std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto parsed = DNSInterceptor::parseQuestion(item.datagram);
        ASSERT_EQ(parsed.has_value(), item.qname.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->qname, *item.qname);
        EXPECT_EQ(parsed->qtype, item.qtype);
        EXPECT_EQ(parsed->questionEnd, item.questionEnd);
    }
}

TEST(DNSInterceptor, NodataKeepsIdQuestionCaseAndRecursionAndDropsEverythingElse) {
    struct Case {
        const char* name;
        DNSQuery query;
    };
    const Case cases[] = {
        {"recursion_desired", DNSQuery{.id = 0xbeef}},
        {"no_recursion", DNSQuery{.id = 0x0001, .recursionDesired = false}},
        {"edns_and_upper_case", DNSQuery{.labels = {"API", "Example", "test"}, .edns = true}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto query = item.query.bytes();
        const auto parsed = DNSInterceptor::parseQuestion(query);
        ASSERT_TRUE(parsed);
        const auto answer = DNSInterceptor::synthesizeNodata(query, parsed->questionEnd);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), parsed->questionEnd);
        EXPECT_EQ((*answer)[0], query[0]);
        EXPECT_EQ((*answer)[1], query[1]);
        EXPECT_EQ((*answer)[2], item.query.recursionDesired ? 0x81 : 0x80);
        EXPECT_EQ((*answer)[3], 0x80);
        EXPECT_EQ(Bytes(answer->begin() + 4, answer->begin() + 12), (Bytes{0, 1, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(Bytes(answer->begin() + 12, answer->end()),
                  Bytes(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(parsed->questionEnd)));
    }
}

TEST(DNSInterceptor, NodataNeedsAQuestionEndInsideTheQuery) {
    const auto query = DNSQuery{}.bytes();
    EXPECT_FALSE(DNSInterceptor::synthesizeNodata(query, 11));
    EXPECT_FALSE(DNSInterceptor::synthesizeNodata(query, query.size() + 1));
    EXPECT_TRUE(DNSInterceptor::synthesizeNodata(query, 12));
    EXPECT_TRUE(DNSInterceptor::synthesizeNodata(query, query.size()));
}

TEST(DNSInterceptor, PrintableNameEscapesControlBytes) {
    EXPECT_EQ(DNSInterceptor::printableName("api.example.test"), "api.example.test");
    EXPECT_EQ(DNSInterceptor::printableName(std::string("a\nb\x01\x7f\\", 6)), "a\\010b\\001\\127\\092");
}

}  // namespace
}  // namespace tervix
