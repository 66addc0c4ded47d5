/*
 * Tests path clean-up: paths::standardized removes ".", "..", repeated and trailing slashes and
 * expands a leading tilde from HOME. paths::expandingTilde looks up "~user" in the password
 * database. A leading /private is dropped only when the path without it exists. Sandbox sets HOME
 * for the test.
 */
#include <pwd.h>

#include <string>

#include <gtest/gtest.h>

#include "Platform/Paths/StandardizedPath.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {
using testing::Sandbox;
using testing::TempDir;

TEST(StandardizedPath, RemovesRedundantPiecesLexically) {
    Sandbox sandbox;
    // HOME ends in a slash, yet the expanded results have no doubled or trailing slash.
    sandbox.env.set("HOME", "/home/me/");
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a//b/./c/", "/a/b/c"},
        {"/a/b/../../../c", "/c"},
        {"/..", "/"},
        {"//", "/"},
        {"a/./b/../c/", "a/b/../c"},
        {"../x", "../x"},
        {"./", "."},
        {"", ""},
        {"~", "/home/me"},
        {"~/x/../y", "/home/me/y"},
        {"/private/no-such-folder-tervix/x", "/private/no-such-folder-tervix/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::standardized(c.in), c.out) << c.in;
    }
}

TEST(StandardizedPath, TildeUserUsesThePasswordDatabase) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    // Root's own entry is used as the known user; an unknown user and a tilde that is not at the
    // start are left as written.
    EXPECT_EQ(paths::expandingTilde(std::string("~") + root->pw_name + "/x"), std::string(root->pw_dir) + "/x");
    EXPECT_EQ(paths::expandingTilde("~no-such-user-tervix/x"), "~no-such-user-tervix/x");
    EXPECT_EQ(paths::expandingTilde("a/~"), "a/~");
}

TEST(StandardizedPath, LeadingPrivateGoesOnlyWhenTheRestExists) {
    TempDir dir;
    // The temporary directory exists, so the prefix goes along with the trailing "/."; below it, a
    // missing name keeps the prefix.
    EXPECT_EQ(paths::standardized("/private" + dir.path() + "/./"), dir.path());
    EXPECT_EQ(paths::standardized("/private" + dir.path() + "/missing"), "/private" + dir.path() + "/missing");
}

}  // namespace
}  // namespace tervix::platform
