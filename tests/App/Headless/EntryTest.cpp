/*
 * Checks how the headless entry picks its role from the command-line arguments, and that a system
 * log line reaches both the log sink and standard error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "App/Common/SystemLog.h"
#include "App/Headless/Entry.h"
#include "Platform/Log/Log.h"

namespace tervix::app {
namespace {

TEST(Entry, BackgroundSwitchAnywhereAndWholeChoosesTheHeadlessRole) {
    struct Case {
        std::vector<std::string_view> arguments;
        Role role;
    };
    // Only an argument equal to "--background", in any position, gives the headless role; the
    // empty list, prefixes, suffixes, "=1", a single dash, upper case and a trailing space all
    // give the window role.
    const Case cases[] = {
        {{}, Role::window},
        {{"--background"}, Role::headless},
        {{"-psn_0_12345", "--background"}, Role::headless},
        {{"--background", "extra"}, Role::headless},
        {{"--backgrounds"}, Role::window},
        {{"x--background"}, Role::window},
        {{"--background=1"}, Role::window},
        {{"-background"}, Role::window},
        {{"--BACKGROUND"}, Role::window},
        {{"--background "}, Role::window},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto a : c.arguments)
            shown += std::string(a) + " ";
        // The joined arguments name the failing case.
        EXPECT_EQ(chooseRole(c.arguments), c.role) << shown;
    }
}

// The same plain line in the unified log and on standard error, where the caller of the
// headless role reads its progress.
TEST(Entry, SystemLogLineGoesToTheLogAndPlainToStandardError) {
    const auto sink = std::make_shared<platform::CapturingLogSink>();
    // The capturing sink is installed only for this line and removed afterwards, so later tests do
    // not write into it.
    platform::setLogSink(sink);
    ::testing::internal::CaptureStderr();
    systemLog("tervix: background bootstrap starting (pid=42)");
    const std::string err = ::testing::internal::GetCapturedStderr();
    platform::setLogSink(nullptr);
    EXPECT_EQ(err, "tervix: background bootstrap starting (pid=42)\n");
    const auto entries = sink->entries();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].message, "tervix: background bootstrap starting (pid=42)");
    // The entry is filed under the app's subsystem, with exactly the text written to standard
    // error minus the newline.
    EXPECT_EQ(entries[0].subsystem, "dev.tervix.setup");
}

}  // namespace
}  // namespace tervix::app
