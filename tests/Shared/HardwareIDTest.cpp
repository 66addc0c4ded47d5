#include <sys/stat.h>

#include <gtest/gtest.h>

#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Tools/ToolTable.h"
#include "Shared/HardwareID.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using platform::tools::kIoreg;
using platform::tools::ScopedToolOverride;

class HardwareIDTest : public ::testing::Test {
protected:
    void SetUp() override { HardwareID::resetForTesting(); }
    void TearDown() override { HardwareID::resetForTesting(); }

    // A tool that notes each start in a file and prints one UUID line.
    std::string countingStub() {
        const std::string stub = dir_ / "ioreg";
        testing::writeFile(stub, "#!/bin/sh\necho started >> '" + countFile() +
                                     "'\necho '+-o Root'\necho '    \"IOPlatformUUID\" = \"ABC-123\"'\n");
        ::chmod(stub.c_str(), 0755);
        return stub;
    }
    std::string countFile() const { return dir_ / "starts"; }
    size_t starts() const {
        const std::string text = testing::readFile(countFile());
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    testing::TempDir dir_;
};

TEST(HardwareIDParse, TakesTheQuotedValueOfTheFirstUuidLine) {
    const struct {
        const char* output;
        const char* uuid;
    } cases[] = {
        {"    \"IOPlatformUUID\" = \"3D12-AB\"\n", "3D12-AB"},
        {"\n\n  {\n    \"IOPlatformSerialNumber\" = \"S1\"\n    \"IOPlatformUUID\" = \"U1\"\n", "U1"},
        {"\"IOPlatformUUID\" = \"\"\n", ""},
        {"\"IOPlatformUUID\" = \"unterminated\n\"IOPlatformUUID\" = \"U2\"\n", "U2"},
        {"\"IOPlatformUUID\" = 12\n", ""},
        {"\"IOPlatformUUID\"=\"U3\"\n", ""},
        {"\"IOPlatformUUID\" = \"U4\" = \"U5\"", "U4"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HardwareID::parseToolOutput(c.output), c.uuid) << c.output;
    }
}

TEST_F(HardwareIDTest, TheStandInToolYieldsThePlatformUuid) {
    ScopedToolOverride tool(kIoreg, tervix::testing::binDir() + "/platform/ioreg");
    const auto expected = platform::platformUUID();
    ASSERT_TRUE(expected);
    EXPECT_EQ(HardwareID::uuid(), *expected);
}

TEST_F(HardwareIDTest, TheToolRunsOncePerProcess) {
    ScopedToolOverride tool(kIoreg, countingStub());
    EXPECT_EQ(HardwareID::uuid(), "ABC-123");
    EXPECT_EQ(HardwareID::uuid(), "ABC-123");
    EXPECT_EQ(starts(), 1u);
}

TEST_F(HardwareIDTest, AMissingToolGivesEmptyTextForTheRestOfTheProcess) {
    {
        ScopedToolOverride tool(kIoreg, dir_ / "missing");
        EXPECT_EQ(HardwareID::uuid(), "");
    }
    ScopedToolOverride tool(kIoreg, countingStub());
    EXPECT_EQ(HardwareID::uuid(), "");
    EXPECT_EQ(starts(), 0u);
}

}  // namespace
}  // namespace tervix
