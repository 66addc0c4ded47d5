/*
 * Checks the browser opener against a script named xdg-open placed first on PATH. The script
 * writes its argument count and first argument into a file beside it. Covered are opening an
 * address directly, opening it through a private redirect page whose file goes with its object,
 * the recording browser, and a missing opener.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/Browser/Browser.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

// The address reaches xdg-open as one untouched argument, with no shell between.
TEST(Browser, HandsTheUrlToXdgOpenAsOneArgument) {
    testing::TempDir dir;
    const std::string script = dir / "xdg-open";
    // Writes "$#|$1", so a count of 1 followed by the unchanged URL shows the address arrived as a
    // single argument.
    testing::writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // PATH is set only for this scope, with the script's folder searched first.
    const testing::ScopedProcessVariable path("PATH", dir.path() + ":/usr/bin:/bin");

    // The &, $(...), ; and space would be split or run by a shell.
    const std::string url = "https://h/auth/desktop?a=1&b=$(touch x);c d";
    browser::open(url);
    // The opener may run after open returns, so the test polls. The second wait covers a file that
    // exists before printf has written into it.
    ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(dir / "opened"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testing::waitFor([&] { return !testing::readFile(dir / "opened").empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(testing::readFile(dir / "opened"), "1|" + url);
}

// The opener is given the private page's path alone; the page leads to the address with its
// markup characters escaped, is refused for anything but a web address, and goes with its object.
TEST(Browser, PrivatelyTheOpenerGetsOnlyThePathOfAPageLeadingToTheAddress) {
    testing::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.hostPath("/tmp"));
    testing::TempDir dir;
    const std::string script = dir / "xdg-open";
    testing::writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const testing::ScopedProcessVariable path("PATH", dir.path() + ":/usr/bin:/bin");

    std::string error;
    // Non-web schemes are refused with no page and a non-empty error.
    for (const char* refused : {"javascript:alert(1)", "file:///etc/passwd", "tervix://auth/callback?x=1"}) {
        EXPECT_FALSE(browser::openPrivately(refused, error)) << refused;
        EXPECT_FALSE(error.empty());
    }
    const std::string url = "https://h/auth/desktop?nonce=N-1&a='b'";
    std::optional<browser::RedirectPage> page = browser::openPrivately(url, error);
    ASSERT_TRUE(page) << error;
    ASSERT_TRUE(testing::waitFor([&] { return !testing::readFile(dir / "opened").empty(); }, std::chrono::seconds(10)));
    // The opener gets exactly one argument, the page's path.
    EXPECT_EQ(testing::readFile(dir / "opened"), "1|" + page->path());
    // The query, nonce included, does not show up in the path.
    EXPECT_EQ(page->path().find("N-1"), std::string::npos);
    // The page is readable and writable by its owner only.
    EXPECT_EQ(std::filesystem::status(page->path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The URL in the page has & escaped as &amp; and ' as &apos;.
    EXPECT_NE(testing::readFile(page->path()).find("url=https://h/auth/desktop?nonce=N-1&amp;a=&apos;b&apos;\">"),
              std::string::npos)
        << testing::readFile(page->path());

    const std::string file = page->path();
    // Destroying the RedirectPage deletes its file.
    page.reset();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Browser, RecorderTakesTheUrlsAndAMissingOpenerIsIgnored) {
    {
        // While alive, the recorder catches each URL given to open, in order.
        const browser::RecordingBrowser recorder;
        browser::open("https://a/");
        browser::open("https://b/");
        EXPECT_EQ(recorder.urls(), (std::vector<std::string>{"https://a/", "https://b/"}));
    }
    const testing::TempDir empty;
    // A PATH with no xdg-open in it.
    const testing::ScopedProcessVariable path("PATH", empty.path());
    browser::open("https://nowhere/");  // no xdg-open: nothing happens, nothing throws
}

}  // namespace
}  // namespace tervix::platform
