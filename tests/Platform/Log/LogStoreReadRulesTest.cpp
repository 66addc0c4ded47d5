// What a read of the log store takes from each uid's files: another user's file, however it is
// made, can neither stand in for root's services nor hold a reader.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace log_store_read_rules_test {
namespace {

constexpr uid_t kUser = 65534;  // nobody

LogEntry entry(std::string subsystem, std::string message) {
    return {std::chrono::system_clock::now(), 7, LogLevel::Default, std::move(subsystem), "c", std::move(message)};
}

// `uid`'s current file holding `text`, owned as its own writer would leave it.
void writeStoreFile(uid_t uid, const std::string& text) {
    ASSERT_TRUE(prepareLogStoreFolder(uid));
    testing::writeFile(logStoreFile(uid), text);
    ASSERT_EQ(::chown(logStoreFile(uid).c_str(), uid, uid), 0);
}

void append(const std::string& path, const std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::vector<std::string> messages(const LogStoreQuery& query = {}) {
    std::vector<std::string> out;
    readLogStore(query, [&](const LogEntry& e) { out.push_back(e.message); });
    return out;
}

class LogStoreReadRules : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the store's folders of two uids";
    }
    testing::Sandbox sandbox_;
};

// A line in the name of one of root's services counts only from root's file, and a read of
// such a subsystem does not even open another uid's folder.
TEST_F(LogStoreReadRules, RootServicesLinesComeFromRootsFilesAlone) {
    const std::vector<std::string> rootServices{"dev.tervix.setup.flowmonitor", "dev.tervix.setup.proxymonitor",
                                                "dev.tervix.setup.dnsproxy", "dev.tervix.sysextd"};
    std::string root;
    std::string user;
    for (const auto& subsystem : rootServices) {
        root += formatStoreLine(entry(subsystem, "root's " + subsystem));
        user += formatStoreLine(entry(subsystem, "forged " + subsystem));
    }
    user += formatStoreLine(entry("dev.tervix.setup", "the user's own"));
    writeStoreFile(0, root);
    writeStoreFile(kUser, user);

    std::vector<std::string> expected;
    for (const auto& subsystem : rootServices)
        expected.push_back("root's " + subsystem);
    std::vector<std::string> whole = messages();
    std::sort(whole.begin(), whole.end());
    expected.emplace_back("the user's own");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(whole, expected);

    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), std::string(paths::parentOf(logStoreFile(kUser))).c_str(), IN_OPEN), 0);
    const auto userFolderOpened = [&] {
        char events[4096];
        bool opened = false;
        while (::read(watch.get(), events, sizeof events) > 0)
            opened = true;
        return opened;
    };
    for (const auto& subsystem : rootServices) {
        SCOPED_TRACE(subsystem);
        EXPECT_EQ(messages({std::nullopt, subsystem}), std::vector<std::string>{"root's " + subsystem});
        EXPECT_FALSE(userFolderOpened());
    }
    EXPECT_EQ(messages({std::nullopt, "dev.tervix.setup"}), std::vector<std::string>{"the user's own"});
    EXPECT_TRUE(userFolderOpened());
}

// A file is read no further than its first hole, than a full file and one line, or than it
// reached when the read began: past those another uid's lines are not read, however many.
TEST_F(LogStoreReadRules, AFileIsReadNoFurtherThanAHoleAFullFileOrItsEndAtTheStart) {
    const std::string older = logStoreFile(kUser) + ".1";
    const auto line = [](const std::string& message) { return formatStoreLine(entry("dev.tervix.setup", message)); };
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const std::vector<Case> cases{
        {"after a hole",
         [&] {
             ASSERT_EQ(::truncate(older.c_str(), 32 << 20), 0);
             append(older, "\n" + line("past the end"));
         }},
        {"past a full file and one line",
         [&] {
             std::string block;
             for (int i = 0; i < 1024; ++i)
                 block += std::string(1023, 'x') + '\n';
             for (off_t i = 0; i < (kLogStoreFileLimit + (4 << 20)) / off_t{1 << 20}; ++i)
                 append(older, block);
             append(older, line("past the end"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = line("in the older file");
        writeStoreFile(kUser, line("in the current file"));
        testing::writeFile(older, first);
        ASSERT_EQ(::chown(older.c_str(), kUser, kUser), 0);
        c.plant();
        const std::vector<std::string> expected{"in the older file", "in the current file"};
        EXPECT_EQ(messages(), expected);
        EXPECT_EQ(messages({std::chrono::system_clock::now() - std::chrono::hours(1), std::nullopt}), expected);
    }

    // A writer that appends while the reader reads does not keep it reading. The two lines lie
    // further apart than the merge holds lines back, so the first is handed on mid-file.
    std::filesystem::remove(older);
    LogEntry early = entry("dev.tervix.setup", "a minute before the read");
    early.time -= std::chrono::minutes(1);
    writeStoreFile(kUser, formatStoreLine(early) + line("before the read"));
    std::vector<std::string> read;
    readLogStore(LogStoreQuery{}, [&](const LogEntry& e) {
        read.push_back(e.message);
        if (read.size() < 1000) append(logStoreFile(kUser), line("during the read"));
    });
    EXPECT_EQ(read, (std::vector<std::string>{"a minute before the read", "before the read"}));
}

}  // namespace
}  // namespace log_store_read_rules_test
}  // namespace tervix::platform
