/*
 * Checks ProcessLookup in three ways. First, humanReadableName is run on a table of executable
 * paths. Second, name is given audit tokens made for pids, and those of the wrong size or for pid
 * 0 or a negative pid must give nothing. Third, a spawned child is named from its token.
 */
#include "Shared/ProcessLookup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Process/AuditToken.h"
#include "tests/support/TempDir.h"

// C linkage, as <unistd.h> declares it wherever the two meet in one unit.
extern "C" char** environ;

namespace tervix {
namespace {

// A path inside an app bundle gives the bundle's executable name. A last component that reads as a
// version, including one written in non-ASCII decimal digits, is prefixed with a folder name found
// further up, past folders such as bin, lib, Versions or Current, matched in any letter case.
// Other inputs give their last component, and the root and the empty path come back as they are.
TEST(ProcessLookup, HumanReadableNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Applications/Foo.app/Contents/MacOS/Foo", "Foo"},
        {"/usr/local/lib/node_modules/x/bin/1.2.3", "x/1.2.3"},
        {"/home/u/tools/agent/versions/2.1.3", "agent/2.1.3"},
        {"/opt/Versions/Current/4.5", "opt/4.5"},
        {"/opt/tool/lib/1.2", "tool/1.2"},
        {"/srv/Tool/LIB/share/libexec/sbin/Resources/Frameworks/PlugIns/Helpers/Contents/MacOS/3.4.5", "Tool/3.4.5"},
        {"/bin/1.2", "1.2"},
        {"/1.0", "1.0"},
        {"/", "/"},
        {"", ""},
        {"/usr/bin/1.2.3.4", "1.2.3.4"},
        {"/usr/bin/v1.2", "v1.2"},
        {"/usr/bin/1.", "1."},
        {"/opt/tool/\u0661.\u0662", "tool/\u0661.\u0662"},  // decimal digits beyond ASCII
        {"//usr//bin//curl", "curl"},
        {"relative/name", "name"},
    };
    for (const auto& [path, expected] : cases) {
        // Streaming the path names the failing row, since every row runs under the same assertion.
        EXPECT_EQ(ProcessLookup::humanReadableName(path), expected) << path;
    }
}

// The token for this very process must resolve, so each of the four below fails only for its own
// defect: one byte short, one byte too many, pid 0, and a negative pid.
TEST(ProcessLookup, MalformedTokensGiveNothing) {
    auto token = platform::makeAuditToken(getpid());
    EXPECT_TRUE(ProcessLookup::name(token).has_value());
    const std::vector<std::vector<std::uint8_t>> bad = {
        std::vector<std::uint8_t>(token.begin(), token.begin() + 31),
        [&] {
            auto longer = token;
            longer.push_back(0);
            return longer;
        }(),
        platform::makeAuditToken(0),
        platform::makeAuditToken(-5),
    };
    for (const auto& t : bad)
        EXPECT_EQ(ProcessLookup::name(t), std::nullopt) << t.size();
}

// Copies /bin/sleep to Foo.app/Contents/MacOS/Foo so that the running process has a bundle path,
// which should resolve to "Foo".
TEST(ProcessLookup, NamesAChildFromItsToken) {
    testing::TempDir dir;
    const auto folder = dir / "Foo.app/Contents/MacOS";
    std::filesystem::create_directories(folder);
    const auto program = folder + "/Foo";
    std::filesystem::copy_file("/bin/sleep", program);
    // The copy is made executable by its owner before posix_spawn runs it.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    pid_t pid = 0;
    // The argument "30" keeps the child asleep long enough to be looked up. The name is taken
    // first, then the child is killed and reaped, so no process outlives the test even when the
    // check fails.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const auto name = ProcessLookup::name(platform::makeAuditToken(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(name, "Foo");
}

}  // namespace
}  // namespace tervix
