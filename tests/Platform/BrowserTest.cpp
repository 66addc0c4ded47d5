/*
 * Checks that browser::open passes an address to xdg-open as a single untouched argument, using a
 * script of that name first on PATH that records its argument count and first argument. It also
 * checks that a RecordingBrowser catches the addresses given to open and that a missing opener is
 * ignored.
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
    testing::writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const testing::ScopedProcessVariable path("PATH", dir.path() + ":/usr/bin:/bin");

    // The &, $(...), ; and space would split or run in a shell, so "1|" plus the unchanged URL
    // shows none was involved.
    const std::string url = "https://h/auth/desktop?a=1&b=$(touch x);c d";
    browser::open(url);
    // The script may run after open returns, hence the polling; the second wait covers a file that
    // exists but is still empty.
    ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(dir / "opened"); }, std::chrono::seconds(10)));
    ASSERT_TRUE(testing::waitFor([&] { return !testing::readFile(dir / "opened").empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(testing::readFile(dir / "opened"), "1|" + url);
}

TEST(Browser, RecorderTakesTheUrlsAndAMissingOpenerIsIgnored) {
    {
        const browser::RecordingBrowser recorder;
        browser::open("https://a/");
        browser::open("https://b/");
        EXPECT_EQ(recorder.urls(), (std::vector<std::string>{"https://a/", "https://b/"}));
    }
    const testing::TempDir empty;
    const testing::ScopedProcessVariable path("PATH", empty.path());
    browser::open("https://nowhere/");  // no xdg-open: nothing happens, nothing throws
}

}  // namespace
}  // namespace tervix::platform
