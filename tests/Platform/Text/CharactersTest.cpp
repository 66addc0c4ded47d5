/*
 * Tests the text helpers: characterCount and prefixCharacters count user-perceived characters
 * rather than bytes or code points, and isBlank accepts Unicode white space of any script. The
 * ASCII case helpers fold only A to Z, leaving every non-ASCII byte as it is. A byte that is not
 * valid UTF-8 counts as one character and is never blank.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Characters.h"

namespace tervix::platform {
namespace {

TEST(Characters, CountsUserPerceivedCharactersAndBlanksOfAnyScript) {
    // Worked example for the count of 4: e plus a combining accent, then CR LF, then a family
    // joined by zero-width joiners, then a pair of regional indicators; each group is one
    // character.
    const struct {
        std::string text;
        std::int64_t count;
    } counts[] = {
        {"", 0},
        {"abc", 3},
        {"e\u0301\r\n\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1E9\U0001F1EA", 4},
        {"\u4F60\u597D", 2},
    };
    for (const auto& c : counts)
        EXPECT_EQ(text::characterCount(c.text), c.count) << c.text;

    EXPECT_TRUE(text::isBlank(""));
    EXPECT_TRUE(text::isBlank(" \t\r\n\v\f\u00A0\u2003\u2028\u3000"));
    EXPECT_FALSE(text::isBlank(" . "));
    EXPECT_FALSE(text::isBlank(" \u200B "));  // a zero-width space is not white space
    // An invalid UTF-8 byte is not white space, so the text is not blank.
    EXPECT_FALSE(text::isBlank(" \xff "));
}

TEST(Characters, PrefixCountsUserPerceivedCharacters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string flag = "\U0001F1E9\U0001F1EA";
    const std::string accented = "e\u0301";
    const struct {
        std::string text;
        size_t count;
        std::string prefix;
    } cases[] = {
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"ab" + family + "cd", 3, "ab" + family},
        {flag + flag + flag, 2, flag + flag},
        {accented + accented, 1, accented},
        {"a\r\nb", 2, "a\r\n"},
        {"", 0, ""},
        {"abc", 0, ""},
        {"a\xff\xfe"
         "bc",
         3, "a\xff\xfe"},
    };
    // A count beyond the text returns all of it. CR LF stays together as one character, and each
    // invalid byte counts as one, so "a\xff\xfe" is the first three characters.
    for (const auto& c : cases) {
        EXPECT_EQ(text::prefixCharacters(c.text, c.count), c.prefix) << c.text;
    }
}

// Protocol tokens fold A to Z only: a non-ASCII byte must neither fold nor match another.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    // The UTF-8 bytes of an accented letter and a lone 0xC9 pass through unchanged; only ASCII
    // letters are lowered.
    EXPECT_EQ(text::asciiLowercased("Content-Length: \xC3\x89T\xC9"), "content-length: \xC3\x89t\xC9");
    EXPECT_TRUE(text::equalsIgnoringAsciiCase("Transfer-ENCODING", "transfer-encoding"));
    EXPECT_FALSE(text::equalsIgnoringAsciiCase("\xC9", "\xE9"));
    // The needle comes first: "http/1.1" matches "HTTP/1.1" at byte 6, after "GET / ".
    EXPECT_EQ(text::findIgnoringAsciiCase("http/1.1", "GET / HTTP/1.1\r\n"), 6u);
    // An empty needle gives no match rather than position 0.
    EXPECT_EQ(text::findIgnoringAsciiCase("", "text"), std::nullopt);
}

}  // namespace
}  // namespace tervix::platform
