#include "Platform/Json/Json.h"

#include <gtest/gtest.h>

namespace tervix::platform::json {
namespace {

TEST(Json, IntegerRuleIsTheSameForEveryReader) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {R"({"v":3})", 3},
        {R"({"v":-3})", -3},
        {R"({"v":10.0})", 10},
        {R"({"v":10.5})", std::nullopt},
        {R"({"v":1e300})", std::nullopt},
        {R"({"v":9223372036854775807})", INT64_MAX},
        {R"({"v":9223372036854775808})", std::nullopt},
        {R"({"v":-9223372036854775808})", INT64_MIN},
        {R"({"v":"3"})", std::nullopt},
        {R"({"v":true})", std::nullopt},
        {R"({"v":null})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = parseObject(c.text);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(getInt(*value, "v"), c.expected) << c.text;
    }
}

TEST(Json, MalformedAndTooDeepInputIsRejectedWithoutThrowing) {
    for (std::string_view text : {"", " ", "{", "[1,]", "{} x", "\xff", "{\"a\":\"\xc3\"}"}) {
        EXPECT_FALSE(parse(text)) << text;
    }
    EXPECT_FALSE(parseObject("[]"));
    EXPECT_FALSE(parseObject("1"));
    EXPECT_TRUE(parse(std::string(512, '[') + std::string(512, ']')));
    EXPECT_FALSE(parse(std::string(513, '[') + std::string(513, ']')));
    EXPECT_FALSE(parse(std::string(100000, '[')));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parse("\"" + std::string(1000, '[') + "\""));
}

TEST(Json, CompactOutputSortsKeysAndEscapesSlashes) {
    auto value = parseObject(R"({"b":{"z":1,"a":"x/y"},"a":[true,null]})");
    ASSERT_TRUE(value);
    EXPECT_EQ(dumpCompact(*value), R"({"a":[true,null],"b":{"a":"x\/y","z":1}})");
    EXPECT_EQ(dumpCompactPlain(*value), R"({"a":[true,null],"b":{"a":"x/y","z":1}})");
    Value bad = {{"k", std::string("\xff")}};
    EXPECT_NO_THROW((void)dumpCompact(bad));
}

TEST(Json, TypedGettersIgnoreMembersOfTheWrongType) {
    auto value = parseObject(R"({"s":"x","b":false,"o":{},"a":[],"n":1.5})");
    ASSERT_TRUE(value);
    EXPECT_EQ(getString(*value, "s"), "x");
    EXPECT_FALSE(getString(*value, "b"));
    EXPECT_EQ(getBool(*value, "b"), false);
    EXPECT_FALSE(getBool(*value, "s"));
    EXPECT_NE(getObject(*value, "o"), nullptr);
    EXPECT_EQ(getObject(*value, "a"), nullptr);
    EXPECT_NE(getArray(*value, "a"), nullptr);
    EXPECT_EQ(getNumber(*value, "n"), 1.5);
    EXPECT_FALSE(getString(Value::array(), "s"));
}

TEST(Json, StringArrayNeedsEveryItemToBeAString) {
    auto value = parseObject(R"({"a":["x","y"],"e":[],"m":["x",1],"s":"x"})");
    ASSERT_TRUE(value);
    EXPECT_EQ(getStringArray(*value, "a"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(getStringArray(*value, "e"), std::vector<std::string>{});
    EXPECT_FALSE(getStringArray(*value, "m"));
    EXPECT_FALSE(getStringArray(*value, "s"));
    EXPECT_FALSE(getStringArray(*value, "absent"));
}

// The reason goes to logs, so it says where and why, never what the parser last read: a
// broken settings file may break inside a key.
TEST(Json, AnExplainedRefusalSaysWhereAndWhyWithoutTheText) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"{\"env\": {\"KEY\": \"sk-secret\n\"}}",
         "parse error at line 2, column 0: syntax error while parsing value - invalid string: control character "
         "U+000A (LF) must be escaped to \\u000A or \\n"},
        {"[1]", "the top level is a JSON array, not an object"},
        {std::string(600, '['), "nested deeper than 512 levels"},
        {R"({"a":1})", ""},
    };
    for (const auto& c : cases) {
        const auto parsed = parseObjectExplained(c.text);
        EXPECT_EQ(parsed.error, c.error);
        EXPECT_EQ(parsed.object.has_value(), c.error.empty());
        EXPECT_EQ(parsed.error.find("sk-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace tervix::platform::json
