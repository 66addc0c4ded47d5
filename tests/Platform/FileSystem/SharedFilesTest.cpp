/*
 * Tests the shared-file rules, run as root inside a Sandbox: which files in a shared folder are
 * read (regular, a single link, not writable by group or others, owned by root, by the agent user
 * named in a root-owned setting file, or by the reading user), how the folder itself is checked,
 * created and handed to the agent user, and that each refusal is logged once per change. It also
 * checks that reads, writes and removals through an opened folder descriptor stay in that folder
 * even after its name is swapped for a link. The fixture writes the agent setting, plants files
 * with chosen owners and modes, and captures log lines so they can be matched and counted.
 */
#include "Platform/FileSystem/SharedFiles.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "tests/support/Fork.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

// Users that exist for these tests only: the agent user, a third user and a second login user.
constexpr uid_t kAgent = 47110;
constexpr uid_t kThird = 47111;
constexpr uid_t kOther = 47112;
// The exact reason the log gives for something owned by kThird; the numbers in it must match
// kThird and kAgent.
constexpr const char* kNotTrustedThird = "owned by uid 47111, not root or the agent user (uid 47110)";

// Files of other users need root to make, so these tests skip themselves elsewhere.
class SharedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP in SetUp also skips the test body, so no test runs its chown calls without
        // root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of other users";
        // Other users' processes must reach the sandbox, and may create in its temporary folder.
        ::chmod(std::string(paths::parentOf(sandbox_.root())).c_str(), 0755);
        std::filesystem::create_directories(sandbox_.hostPath("/tmp"));
        ::chmod(sandbox_.hostPath("/tmp").c_str(), 01777);
        // Only the path is set here; each test makes the folder with makeFolder or leaves it to
        // the code under test to create.
        folder_ = sandbox_.hostPath("/private/tmp/dev.tervix.setup");
        setting_ = sandbox_.hostPath(std::string(fs::kAgentUserSetting));
        // By default the setting names kAgent by number and is root-owned with mode 0644, which
        // the code under test accepts.
        setAgent(std::to_string(kAgent));
        // Captures every log line so tests can look for the "ignored ..." reasons; TearDown
        // removes the sink again.
        setLogSink(sink_);
    }
    void TearDown() override { setLogSink(nullptr); }

    // The owner and mode arguments let a test make the setting untrusted, for example owned by
    // kThird or open to others with 0666.
    void setAgent(const std::string& text, uid_t owner = 0, mode_t mode = 0644) const {
        testing::writeFile(setting_, text + "\n");
        ASSERT_EQ(::chown(setting_.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(setting_.c_str(), mode), 0);
    }
    // Group is set to 0 so that only owner and mode vary between cases.
    void makeFolder(uid_t owner, mode_t mode = 0755) const {
        std::filesystem::create_directories(folder_);
        ASSERT_EQ(::chown(folder_.c_str(), owner, 0), 0);
        ASSERT_EQ(::chmod(folder_.c_str(), mode), 0);
    }
    // A file as if `owner` had written it.
    std::string plant(const std::string& name, uid_t owner, mode_t mode = 0644, std::string_view text = "{}") const {
        // The path is built the same way as in read and ignoredLines, so the file names and log
        // lines match.
        const std::string path = folder_ + "/" + name;
        testing::writeFile(path, text);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }
    [[nodiscard]] fs::SharedFile read(const std::string& name) const {
        return fs::readSharedFile(folder_ + "/" + name, log_);
    }
    // Counts log lines with the "ignored <path>: " prefix, whatever the reason, so tests can check
    // how often a refusal was logged.
    [[nodiscard]] size_t ignoredLines(const std::string& name) const {
        return sink_->count("ignored " + folder_ + "/" + name + ": ");
    }

    testing::Sandbox sandbox_;
    std::string folder_;
    std::string setting_;
    std::shared_ptr<CapturingLogSink> sink_ = std::make_shared<CapturingLogSink>();
    const Logger log_{"dev.tervix.setup", "test"};
};

TEST_F(SharedFiles, OnlyRegularFilesOfRootTheAgentUserOrTheReaderAreRead) {
    // An agent-owned folder with mode 0755 passes, so in each case only the file's own checks
    // decide.
    makeFolder(kAgent);
    const auto socketAt = [](const std::string& path) {
        // The socket file stays when the socket is closed.
        const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sizeof minus one bytes are copied, so the value-initialised last byte stays the
        // terminator.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // bind creates the socket file at the path.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    };
    struct Case {
        std::string name;
        std::function<void(const std::string& path)> make;
        const char* why;  // nullptr: the file is read
    };
    const std::vector<Case> cases = {
        {"root.json", [&](const std::string&) { plant("root.json", 0); }, nullptr},
        {"agent.json", [&](const std::string&) { plant("agent.json", kAgent, 0600); }, nullptr},
        {"third.json", [&](const std::string&) { plant("third.json", kThird); }, kNotTrustedThird},
        {"open.json", [&](const std::string&) { plant("open.json", 0, 0664); }, "writable by group or others"},
        {"link.json",
         [&](const std::string& path) {
             // The target is root-owned and would pass on its own, so only the link itself can be
             // the reason for refusal.
             plant("target.json", 0);
             ASSERT_EQ(::symlink("target.json", path.c_str()), 0);
         },
         "a symbolic link"},
        {"fifo.json", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
         "not a regular file"},
        {"socket.json", socketAt, "not a regular file"},
        {"folder.json", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); },
         "not a regular file"},
        {"hardlink.json",
         [&](const std::string& path) { ASSERT_EQ(::link(plant("linked.json", 0).c_str(), path.c_str()), 0); },
         "a file with 2 links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every maker receives the full path, though the plant-based ones work from the name
        // alone.
        c.make(folder_ + "/" + c.name);
        const auto file = read(c.name);
        if (c.why == nullptr) {
            // "{}" is the text plant writes by default.
            EXPECT_EQ(file.text, "{}");
            EXPECT_FALSE(file.ignored);
            EXPECT_EQ(ignoredLines(c.name), 0u);
        } else {
            // A refused file yields no text at all, not an empty one, and is marked ignored.
            EXPECT_FALSE(file.text);
            EXPECT_TRUE(file.ignored);
            // The log line must give both the path and the expected reason.
            EXPECT_TRUE(sink_->contains("ignored " + folder_ + "/" + c.name + ": " + c.why))
                << sink_->messages().back();
        }
    }
    // A missing file is neither text nor ignored and logs nothing: absence is not a refusal.
    const auto missing = read("missing.json");
    EXPECT_FALSE(missing.text || missing.ignored);
    EXPECT_EQ(ignoredLines("missing.json"), 0u);
}

TEST_F(SharedFiles, NothingInAFolderOfAThirdUserOrOpenToOthersCounts) {
    // The root-owned file would pass by itself, so every refusal here comes from the folder;
    // reading, opening the folder and writing must all refuse, and the file must keep its text.
    // The folder is removed afterwards so the next case starts from nothing.
    const auto expectRefused = [&](const std::string& why) {
        const std::string file = plant("capture-policy.json", 0);
        EXPECT_TRUE(read("capture-policy.json").ignored);
        EXPECT_TRUE(sink_->contains("ignored " + file + ": its folder is " + why)) << sink_->messages().back();
        EXPECT_FALSE(fs::openSharedDirectory(folder_, log_).valid());
        EXPECT_FALSE(fs::writeSharedFile(file, "{\"enabled\":true}", 0644, log_));
        EXPECT_EQ(testing::readFile(file), "{}");
        std::filesystem::remove_all(folder_);
    };
    // Owned by a third user with an acceptable mode, so only the owner refuses it.
    makeFolder(kThird);
    expectRefused(kNotTrustedThird);
    // Owned by the agent user but open to everyone, so only the mode refuses it.
    makeFolder(kAgent, 0777);
    expectRefused("writable by group or others");

    // A symlink where the folder belongs, to a folder that would pass.
    const std::string real = sandbox_.hostPath("/private/tmp/real");
    std::filesystem::create_directories(real);
    ASSERT_EQ(::symlink(real.c_str(), folder_.c_str()), 0);
    testing::writeFile(real + "/ca.pem", "x");
    // The file itself would pass, but the folder's own name is the link, and that alone refuses
    // it.
    EXPECT_TRUE(read("ca.pem").ignored);
    EXPECT_TRUE(sink_->contains("ignored " + folder_ + "/ca.pem: its folder is a symbolic link"));
    EXPECT_FALSE(fs::openSharedDirectory(folder_, log_).valid());
}

TEST_F(SharedFiles, AnIgnoredFileIsLoggedOncePerChange) {
    makeFolder(kAgent);
    // Owned by kThird, so every read of it is refused.
    plant("catalog.json", kThird);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(read("catalog.json").ignored);
    // Three reads of an unchanged file give a single log line.
    EXPECT_EQ(ignoredLines("catalog.json"), 1u);

    // Rewritten with other text, the file counts as changed, so its next refusal is logged again.
    plant("catalog.json", kThird, 0644, "{\"entries\":[]}");
    EXPECT_TRUE(read("catalog.json").ignored);
    EXPECT_EQ(ignoredLines("catalog.json"), 2u);

    // Gone, then planted again: a new state, logged again; the missing file itself is silent.
    std::filesystem::remove(folder_ + "/catalog.json");
    // While it is missing the read reports nothing ignored and adds no log line.
    EXPECT_FALSE(read("catalog.json").ignored);
    plant("catalog.json", kThird);
    EXPECT_TRUE(read("catalog.json").ignored);
    // Planted again with the original text, it is still a new state after its absence and gets a
    // third line.
    EXPECT_EQ(ignoredLines("catalog.json"), 3u);
}

TEST_F(SharedFiles, TheAgentUserComesOnlyFromARootSetting) {
    // The default setting written in SetUp gives kAgent.
    EXPECT_EQ(fs::agentUser(), kAgent);
    setAgent("nobody");
    // A name is looked up as a user; nobody resolves to uid 65534 on the systems these tests run
    // on.
    EXPECT_EQ(fs::agentUser(), 65534u);
    setAgent("no-such-user-here");
    // A name that matches no user leaves no agent user.
    EXPECT_FALSE(fs::agentUser());
    // The same number in a setting owned by kThird is not trusted.
    setAgent(std::to_string(kAgent), kThird);
    EXPECT_FALSE(fs::agentUser());
    // A root-owned setting that is writable by others is not trusted either.
    setAgent(std::to_string(kAgent), 0, 0666);
    EXPECT_FALSE(fs::agentUser());

    // Without a trusted setting root trusts only root, and says so.
    makeFolder(0);
    // The setting is still the 0666 one here, so a file owned by kAgent in a root folder is
    // refused, and the reason names the missing agent user.
    plant("enroll-config.json", kAgent, 0600);
    EXPECT_TRUE(read("enroll-config.json").ignored);
    EXPECT_TRUE(sink_->contains("ignored " + folder_ +
                                "/enroll-config.json: owned by uid 47110, not root; no agent user is set"));
    // With no setting file at all there is no agent user either.
    std::filesystem::remove(setting_);
    EXPECT_FALSE(fs::agentUser());
}

TEST_F(SharedFiles, RootCreatesOrHandsTheFolderToTheAgentUser) {
    // Besides returning the owner, every check requires the folder to be 0755.
    const auto owner = [&] {
        struct stat st {};
        EXPECT_EQ(::lstat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        return st.st_uid;
    };
    // With umask 077 a mode taken from the umask would be 0700, so the 0755 expected below shows
    // the folder's mode is set explicitly; the old umask is restored at once.
    const mode_t umask = ::umask(077);
    EXPECT_TRUE(fs::writeSharedFile(folder_ + "/ca.pem", "pem", 0644, log_));
    ::umask(umask);
    // Root created the folder and it now belongs to the agent user.
    EXPECT_EQ(owner(), kAgent);

    // A folder root made before the agent user was set is handed over at root's next write.
    std::filesystem::remove_all(folder_);
    makeFolder(0);
    EXPECT_TRUE(fs::writeSharedFile(folder_ + "/ca.pem", "pem", 0644, log_));
    EXPECT_EQ(owner(), kAgent);
    // After the handover the file root wrote still passes the read checks.
    EXPECT_EQ(read("ca.pem").text, "pem");

    std::filesystem::remove_all(folder_);
    std::filesystem::remove(setting_);
    EXPECT_TRUE(fs::openSharedDirectory(folder_, log_).valid());
    // With no setting, the folder that openSharedDirectory creates stays root's.
    EXPECT_EQ(owner(), 0u);
}

TEST_F(SharedFiles, ACreateNeverReplacesAFileThatAppeared) {
    // The folder does not exist yet; createSharedFile makes it as well as the file.
    EXPECT_TRUE(fs::createSharedFile(folder_ + "/capture-policy.json", "seed", 0644, log_));
    EXPECT_EQ(read("capture-policy.json").text, "seed");
    struct stat st {};
    ASSERT_EQ(::stat((folder_ + "/capture-policy.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The file already exists, so the second create fails and leaves the first seed.
    EXPECT_FALSE(fs::createSharedFile(folder_ + "/capture-policy.json", "second seed", 0644, log_));
    EXPECT_EQ(read("capture-policy.json").text, "seed");
    // No temporary file is left behind by the refused create.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 1);
}

TEST_F(SharedFiles, WritesGoWhereTheOpenedFolderIsEvenWhenItsNameNowLeadsElsewhere) {
    makeFolder(kAgent);
    // The descriptor is taken while the folder still passes all checks.
    const UniqueFd folder = fs::openSharedDirectory(folder_, log_);
    ASSERT_TRUE(folder.valid());
    // The folder's owner moves it away and leaves a symlink to a folder of root's.
    const std::string moved = folder_ + ".moved";
    const std::string elsewhere = sandbox_.hostPath("/etc");
    std::filesystem::create_directories(elsewhere);
    std::filesystem::rename(folder_, moved);
    std::filesystem::create_directory_symlink(elsewhere, folder_);
    // replaceFileAt works relative to the descriptor, so the file lands in the moved folder and
    // nothing is written through the link.
    ASSERT_TRUE(fs::replaceFileAt(folder.get(), "ca.pem", "pem", 0644));
    EXPECT_EQ(testing::readFile(moved + "/ca.pem"), "pem");
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/ca.pem"));
    // And through the name, the symlink is refused.
    EXPECT_FALSE(fs::writeSharedFile(folder_ + "/ca.pem", "pem", 0644, log_));
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/ca.pem"));
}

// A folder read and cleaned up through its descriptor: its files are listed, read and removed
// where the folder was opened, and a link in its place is refused, never followed.
TEST_F(SharedFiles, AFolderOpenedToReadIsCleanedWhereItIsAndNeverThroughALink) {
    makeFolder(kAgent);
    plant("a.json", kAgent, 0600, "captured");
    UniqueFd folder = fs::openSharedFolderToRead(folder_, log_);
    ASSERT_TRUE(folder.valid());
    const std::string moved = folder_ + ".moved";
    const std::string elsewhere = sandbox_.hostPath("/etc/settings");
    std::filesystem::create_directories(elsewhere);
    testing::writeFile(elsewhere + "/a.json", "keep");
    std::filesystem::rename(folder_, moved);
    std::filesystem::create_directory_symlink(elsewhere, folder_);

    // Listing through the descriptor sees the moved folder's single file, not the one in
    // elsewhere.
    const auto entries = fs::listDirectoryAt(folder.get());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    // 8 is the length of "captured".
    EXPECT_EQ((*entries)[0].size, 8);
    EXPECT_EQ(fs::readSharedFileAt(folder.get(), "a.json", folder_ + "/a.json", log_).text, "captured");
    EXPECT_TRUE(fs::removeFileAt(folder.get(), "a.json"));
    EXPECT_FALSE(std::filesystem::exists(moved + "/a.json"));
    // The file behind the link is untouched by the removal.
    EXPECT_EQ(testing::readFile(elsewhere + "/a.json"), "keep");

    // Opened anew by its name, which is now a link: refused, and said so once.
    folder = fs::openSharedFolderToRead(folder_, log_);
    EXPECT_FALSE(folder.valid());
    EXPECT_FALSE(fs::openSharedFolderToRead(folder_, log_).valid());
    // Two refused opens of the same link give a single log line.
    EXPECT_EQ(sink_->count("ignored " + folder_ + ": a symbolic link"), 1u);
    // A missing folder is not created.
    std::filesystem::remove(folder_);
    // Opening to read never creates the folder, so a missing one stays missing.
    EXPECT_FALSE(fs::openSharedFolderToRead(folder_, log_).valid());
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

using testing::asUser;

TEST_F(SharedFiles, ALoginUserTrustsRootTheAgentUserAndItself) {
    // The agent user's program may start first: it makes the folder, its own.
    EXPECT_TRUE(asUser(kAgent, [&] {
        return fs::writeSharedFile(folder_ + "/capture-policy.json", "{}", 0644, log_) &&
               read("capture-policy.json").text == "{}";
    }));
    struct stat st {};
    ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
    // The folder the agent user's write created is owned by kAgent.
    EXPECT_EQ(st.st_uid, kAgent);
    plant("device-identity.json", 0);
    plant("catalog.json", kThird);

    // The login user kOther accepts the root file and the agent's file but refuses kThird's, and
    // the reason names all three trusted uids.
    EXPECT_TRUE(asUser(kOther, [&] {
        return read("device-identity.json").text == "{}" && read("capture-policy.json").text == "{}" &&
               read("catalog.json").ignored &&
               sink_->contains("ignored " + folder_ +
                               "/catalog.json: owned by uid 47111, not root, the agent user (uid 47110) or this "
                               "user (uid 47112)");
    }));

    // Another login user never makes the folder: root's services would not trust it.
    std::filesystem::remove_all(folder_);
    // Writing as kOther with no folder must fail, and the log must say that only root or the agent
    // user creates it.
    EXPECT_TRUE(asUser(kOther, [&] {
        return !fs::writeSharedFile(folder_ + "/catalog.json", "{}", 0644, log_) &&
               sink_->contains("not creating " + folder_ + ": only root or the agent user (uid 47110) creates it");
    }));
    EXPECT_FALSE(std::filesystem::exists(folder_));
}

}  // namespace
}  // namespace tervix::platform
