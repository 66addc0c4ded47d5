#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Regex/Regex.h"

namespace tervix::platform {
namespace {

using Spans = std::vector<RegexSpan>;

TEST(RegexSearch, SpansAreUtf16OffsetsAndReplacingKeepsTheRestByteForByte) {
    // "é" is one unit and two bytes, the emoji two units and four bytes; the stray byte reads
    // as U+FFFD.
    const RegexSubject subject("é 12 \xF0\x9F\x98\x80 345 \xFF 6");
    const auto digits = Regex::compile(R"(\d+)");
    ASSERT_TRUE(digits);
    RegexSearch search(*digits, subject, MatchSteps{1000});
    const RegexMatches found = search.findAll();
    EXPECT_FALSE(found.timedOut);
    EXPECT_EQ(found.spans, (Spans{{2, 4}, {8, 11}, {14, 15}}));
    EXPECT_EQ(subject.replacing(found.spans, "#").utf8(), "é # \xF0\x9F\x98\x80 # \xEF\xBF\xBD #");
    EXPECT_EQ(subject.replacing({}, "#").utf8(), "é 12 \xF0\x9F\x98\x80 345 \xEF\xBF\xBD 6");
    EXPECT_EQ(RegexSubject("").utf8(), "");
}

TEST(RegexSearch, RegionsBoundTheMatchButNotWhatBoundariesAndLookAroundsSee) {
    const RegexSubject subject("abc cd! x");
    const auto word = Regex::compile(R"(\bc\w*)");
    const auto beforeBang = Regex::compile(R"(\w+(?=!))");
    ASSERT_TRUE(word && beforeBang);
    RegexSearch words(*word, subject, MatchSteps{1000});
    // The "c" at 2 follows a letter outside the region, so no boundary stands before it.
    EXPECT_EQ(words.findWithin(2, 3), MatchResult::NoMatch);
    ASSERT_EQ(words.findWithin(2, 9), MatchResult::Match);
    EXPECT_EQ(words.start(), 4);
    EXPECT_EQ(words.end(), 6);
    // Anchored at the region's start and cut at its end.
    EXPECT_EQ(words.matchWithin(2, 9), MatchResult::NoMatch);
    ASSERT_EQ(words.matchWithin(4, 5), MatchResult::Match);
    EXPECT_EQ(words.end(), 5);

    RegexSearch bangs(*beforeBang, subject, MatchSteps{1000});
    ASSERT_EQ(bangs.matchWithin(4, 6), MatchResult::Match);
    EXPECT_EQ(bangs.end(), 6);
    EXPECT_EQ(bangs.matchWithin(4, 5), MatchResult::NoMatch);
}

TEST(RegexSearch, StepLimitStopsARunawayPatternAndCountsAfreshForEachRegion) {
    const auto runaway = Regex::compile("(a+)+$");
    ASSERT_TRUE(runaway);
    const RegexSubject hopeless(std::string(40, 'a') + "!");
    RegexSearch search(*runaway, hopeless, MatchSteps{5});
    EXPECT_TRUE(search.findAll().timedOut);
    EXPECT_EQ(search.matchWithin(0, 41), MatchResult::TimedOut);
    EXPECT_EQ(search.start(), -1);

    // Each piece costs a few steps: together they exceed the limit, one region at a time none does.
    const auto costly = Regex::compile("(a|aa)+b|x");
    ASSERT_TRUE(costly);
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "aaaaaaaaaaaaaaaaaaa c x ";
    const RegexSubject pieces(text);
    RegexSearch whole(*costly, pieces, MatchSteps{20});
    const RegexMatches all = whole.findAll();
    EXPECT_TRUE(all.timedOut);
    EXPECT_LT(all.spans.size(), 100u);
    RegexSearch piecewise(*costly, pieces, MatchSteps{20});
    for (std::int32_t at = 0; at < static_cast<std::int32_t>(text.size()); at += 24)
        ASSERT_EQ(piecewise.findWithin(at, at + 24), MatchResult::Match) << at;
}

TEST(RegexSearch, DigitsOfEveryScriptStartWhereTheirCodePointDoes) {
    // "7", ARABIC-INDIC DIGIT THREE, MATHEMATICAL BOLD DIGIT ZERO (a surrogate pair), "x", SUPERSCRIPT TWO.
    const RegexSubject subject("7\xD9\xA3\xF0\x9D\x9F\x8Ex\xC2\xB2");
    const std::u16string_view text = subject.utf16();
    ASSERT_EQ(text.size(), 6u);
    const std::vector<bool> expected{true, true, true, false, false, false};
    for (std::size_t at = 0; at < text.size(); ++at)
        EXPECT_EQ(startsDigit(text, at), expected[at]) << at;
}

}  // namespace
}  // namespace tervix::platform
