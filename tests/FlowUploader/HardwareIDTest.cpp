/*
 * Checks how HardwareID gets the IOPlatformUUID value, first from fixed ioreg text through
 * parseToolOutput and then through ioPlatformUUID with the ioreg tool swapped by
 * ScopedToolOverride. The fixture writes each scripted tool into a temp folder, and every script
 * first appends a line to a starts file, so a test can count how many times the tool ran.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>

#include "FlowUploader/HardwareID.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace tervix::flowuploader {
namespace {
using platform::tools::kIoreg;
using platform::tools::ScopedToolOverride;

// Only lines naming IOPlatformUUID count. A line whose value is an empty quoted string is passed
// over for a later one, surrounding quotes and outer blanks are dropped while blanks inside the
// quotes stay, and text without such a line gives nothing.
TEST(FlowUploaderHardwareID, TakesTheLastEqualsPieceOfTheFirstUsableUuidLine) {
    const struct {
        const char* output;
        std::optional<std::string> uuid;
    } cases[] = {
        {"+-o Root\n  {\n    \"IOPlatformUUID\" = \"3D12-AB\"\n  }\n", "3D12-AB"},
        {"\"IOPlatformSerialNumber\" = \"S1\"\n\"IOPlatformUUID\" = \"U1\"\n", "U1"},
        {"\"IOPlatformUUID\"=\"U2\"", "U2"},
        {"\"IOPlatformUUID\" = \"a\" = \"b\"==\n", "b"},
        {"\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = U3 \n", "U3"},
        {"\"IOPlatformUUID\" = \"  \"\"\n", "  "},
        {"\"IOPlatformSerialNumber\" = \"S1\"\n", std::nullopt},
        {"\"IOPlatformUUID\" = \"U\xff\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareID::parseToolOutput(c.output), c.uuid) << c.output;
    }
}

// Each test gets a fresh TempDir, so the starts file and the scripts never carry over between
// tests.
class FlowUploaderHardwareIDTool : public ::testing::Test {
protected:
    // The script is made executable so the override can run it. The starts line runs before body,
    // so a run counts even when body fails, hangs or exits non-zero.
    std::string stub(const std::string& body) {
        const std::string path = dir_ / "ioreg";
        testing::writeFile(path, "#!/bin/sh\necho started >> '" + (dir_ / "starts") + "'\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Each run adds exactly one newline, so the newline count is the run count; this relies on
    // readFile giving empty text while no run has happened.
    size_t starts() const {
        const std::string text = testing::readFile(dir_ / "starts");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    testing::TempDir dir_;
};

TEST_F(FlowUploaderHardwareIDTool, TheStandInGivesThePlatformUuid) {
    ScopedToolOverride tool(kIoreg, tervix::testing::binDir() + "/platform/ioreg");
    const auto expected = platform::platformUUID();
    ASSERT_TRUE(expected);
    EXPECT_EQ(HardwareID::ioPlatformUUID(), expected);
}

// The script writes noise to stderr and exits 3, yet the value still comes through, and starts()
// of 2 shows the result is not cached between calls.
TEST_F(FlowUploaderHardwareIDTool, EveryCallRunsTheToolAgain) {
    ScopedToolOverride tool(kIoreg, stub("echo '    \"IOPlatformUUID\" = \"ABC-123\"'\necho noise >&2\nexit 3\n"));
    EXPECT_EQ(HardwareID::ioPlatformUUID(), "ABC-123");
    EXPECT_EQ(HardwareID::ioPlatformUUID(), "ABC-123");
    EXPECT_EQ(starts(), 2u);
}

// Each of the three scoped overrides ends before the next begins, so only one ioreg path is in
// force in each case.
TEST_F(FlowUploaderHardwareIDTool, NoUuidLineAMissingToolOrAHangGiveNothing) {
    {
        ScopedToolOverride tool(kIoreg, stub("echo '+-o Root'\n"));
        EXPECT_EQ(HardwareID::ioPlatformUUID(), std::nullopt);
    }
    {
        ScopedToolOverride tool(kIoreg, dir_ / "missing");
        EXPECT_EQ(HardwareID::ioPlatformUUID(), std::nullopt);
    }
    {
        // Cut off at the time-out: what it printed before is not trusted.
        ScopedToolOverride tool(kIoreg, stub("echo '\"IOPlatformUUID\" = \"EARLY\"'\nexec sleep 30\n"));
        EXPECT_EQ(HardwareID::ioPlatformUUID(), std::nullopt);
    }
}

}  // namespace
}  // namespace tervix::flowuploader
