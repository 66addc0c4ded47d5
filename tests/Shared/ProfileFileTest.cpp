/*
 * Feeds ProfileFile::parse a table of INI-style texts and compares each result with the whole
 * expected map of sections to key-value entries. Only '#' starts a comment. A header line must end
 * at its closing bracket, so a header with text after it is skipped, and with CRLF endings the
 * text here yields no sections. Entries before the first header are dropped. A repeated header
 * discards that section's earlier entries. Keys split at the first '=', and a later key replaces
 * an earlier one.
 */
#include <gtest/gtest.h>

#include "Shared/ProfileFile.h"

namespace tervix {
namespace {
using ProfileFile::Sections;

TEST(ProfileFile, ParsesHeadersAndEntriesByTheAgentsRules) {
    // Each row holds the complete expected result, so a stray extra section fails as surely as a
    // missing entry.
    const struct {
        const char* what;
        const char* text;
        Sections sections;
    } cases[] = {
        {"entries and comments",
         "# mine\n[default]\napi_url = http://a\n  api_key=k  \n",
         {{"default", {{"api_url", "http://a"}, {"api_key", "k"}}}}},
        {"quotes go at the ends only",
         "[s]\na = \"q\"\nb = \"left\nc = right\"\nd = x\"in\"y\ne = \"\"\"\n",
         {{"s", {{"a", "q"}, {"b", "left"}, {"c", "right"}, {"d", "x\"in\"y"}, {"e", ""}}}}},
        {"before the first header", "api_key = lost\n[s]\nk = v\n", {{"s", {{"k", "v"}}}}},
        {"header with trailing text", "[s]\na = 1\n[t] # note\nb = 2\n[u] x\n", {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"repeated header starts afresh",
         "[s]\na = 1\n[t]\nc = 3\n[ s ]\nb = 2\n",
         {{"s", {{"b", "2"}}}, {"t", {{"c", "3"}}}}},
        {"semicolons are not comments", "[s]\n; note\n;k = v\n", {{"s", {{";k", "v"}}}}},
        {"first equals splits, repeated key replaces",
         "[s]\nk = a=b\nk = c\nempty =\n",
         {{"s", {{"k", "c"}, {"empty", ""}}}}},
        {"CRLF is one line", "[s]\r\napi_url = http://a\r\napi_key = k\r\n", {}},
        {"unicode spaces trim",
         "\xc2\xa0[s]\t\n\xe3\x80\x80k\xe2\x80\x83=\xe2\x80\x8a v \xc2\xa0\n",
         {{"s", {{"k", "v"}}}}},
        {"empty header name", "[]\nk = v\n", {{"", {{"k", "v"}}}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProfileFile::parse(c.text), c.sections) << c.what;
    }
}

}  // namespace
}  // namespace tervix
