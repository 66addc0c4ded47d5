/*
 * Tests the cost helpers: truncating amounts toward zero at six decimals while leaving values too
 * large to scale unchanged, reading a cap from a JSON number or a strict decimal string, and
 * formatting the overage message with four decimals and a point under any locale.
 */
#include "Hook/Transcripts/CostFigures.h"

#include <gtest/gtest.h>

#include <clocale>

namespace tervix {
namespace {

TEST(CostFigures, TruncatesToMillionthsAndKeepsWhatDoesNotFit) {
    EXPECT_EQ(CostFigures::truncatedToMillionths(0.0105), 0.0105);
    EXPECT_EQ(CostFigures::truncatedToMillionths(0.1234567), 0.123456);
    // Truncation goes toward zero for negatives too: -0.1234567 becomes -0.123456, not -0.123457.
    EXPECT_EQ(CostFigures::truncatedToMillionths(-0.1234567), -0.123456);
    EXPECT_EQ(CostFigures::truncatedToMillionths(0.0105 + 0.0028), 0.0133);
    // 0.8 - 0.5 is 0.30000000000000004 and 0.7 - 0.4 is 0.29999999999999993: both 0.3.
    EXPECT_EQ(CostFigures::truncatedToMillionths(0.8 - 0.5), 0.3);
    EXPECT_EQ(CostFigures::truncatedToMillionths(0.7 - 0.4), 0.3);
    // From 1e13 up, and likewise for the negatives, the value is returned unchanged.
    EXPECT_EQ(CostFigures::truncatedToMillionths(1e13), 1e13);
    EXPECT_EQ(CostFigures::truncatedToMillionths(-1e13), -1e13);
    EXPECT_EQ(CostFigures::truncatedToMillionths(1.5e300), 1.5e300);
}

TEST(CostFigures, CapIsANumberOrAWholeDecimalText) {
    struct Case {
        const char* json;
        std::optional<double> cap;
    };
    const Case cases[] = {
        {"0.5", 0.5},        {"2", 2.0},       {R"("0.5")", 0.5}, {R"("+0.5")", 0.5}, {R"("-1")", -1.0},
        {R"("1e2")", 100.0}, {R"(".5")", 0.5}, {R"(" 0.5")", {}}, {R"("0.5 ")", {}},  {R"("0x1p3")", {}},
        {R"("inf")", {}},    {R"("nan")", {}}, {R"("")", {}},     {R"("1e")", {}},    {R"("1e999")", {}},
        {"true", {}},        {"null", {}},     {"[0.5]", {}},
    };
    for (const auto& c : cases) {
        const auto value = *platform::json::parse(c.json);
        EXPECT_EQ(CostFigures::capFrom(&value), c.cap) << c.json;
    }
    // No value at all gives no cap.
    EXPECT_EQ(CostFigures::capFrom(nullptr), std::nullopt);
}

TEST(CostFigures, OverageTextUsesAPointUnderAnyLocale) {
    // A locale with a decimal comma, when the machine has one; the text must not follow it.
    const bool commaLocale = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(CostFigures::overageText(0.8, 0.5), "Reconciled cost $0.8000 exceeds cap $0.5000 (overage $0.3000)");
    // 1234.56789 rounds to 1234.5679 at four decimals, with no grouping separator.
    EXPECT_EQ(CostFigures::fourDecimals(1234.56789), "1234.5679");
    // Resets to the C locale only when the comma locale was actually set.
    if (commaLocale) std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tervix
