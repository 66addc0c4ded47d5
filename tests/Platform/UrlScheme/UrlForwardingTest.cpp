// The single-instance URL hand-over: a listener in one process, clients in others.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Env/Environment.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UrlScheme/UrlForwarding.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/Fork.h"
#include "tests/support/ScopedProcessVariable.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {

namespace urlscheme = platform::urlscheme;
using urlscheme::ForwardResult;
using urlscheme::ListenStatus;

constexpr uid_t kStranger = 65534;
const std::string kUrl = "tervix://auth/callback?nonce=x&token=y";

class UrlForwardingTest : public ::testing::Test {
protected:
    UrlForwardingTest() : runtime_("XDG_RUNTIME_DIR", dir_ / "run"), mainLoop_(loop_) {
        std::filesystem::create_directories(dir_ / "run");
    }

    [[nodiscard]] std::string folder() const { return dir_ / "run/tervix-setup"; }
    [[nodiscard]] std::string socketPath() const { return folder() + "/url.sock"; }

    urlscheme::UrlListener::Started listen() {
        return urlscheme::UrlListener::start([this](std::string url) { received_.push_back(std::move(url)); });
    }

    // Pumps the main loop until `count` URLs arrived (or a second passed).
    const std::vector<std::string>& receivedAfter(size_t count) {
        loop_.runUntil([&] { return received_.size() >= count; }, std::chrono::seconds(1));
        return received_;
    }

    testing::TempDir dir_;
    testing::ScopedProcessVariable runtime_;
    platform::RunLoop loop_;
    platform::ScopedMainRunLoop mainLoop_;
    std::vector<std::string> received_;
};

// Sends `payload` as it stands over the socket at `path` and returns the listener's answer; none
// when the connection could not be made.
std::optional<std::string> exchange(const std::string& path, const std::string& payload) {
    const platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return std::nullopt;
    for (size_t sent = 0; sent < payload.size();) {
        const ssize_t n = ::send(socket.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    ::shutdown(socket.get(), SHUT_WR);
    return testing::receiveToEnd(socket.get());
}

// What forwardUrl answers in a process of its own, as a second start of the program runs it;
// without a URL, what forwardActivation answers.
ForwardResult forwardFromChild(const std::optional<std::string>& url) {
    const auto children = testing::forkChildren(
        1, [&](int) { ::_exit(static_cast<int>(url ? urlscheme::forwardUrl(*url) : urlscheme::forwardActivation())); });
    const int status = testing::reapWithin(children.front()).value_or(-1);
    return static_cast<ForwardResult>(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
}

TEST_F(UrlForwardingTest, SecondProcessHandsItsUrlToTheRunningInstance) {
    EXPECT_EQ(forwardFromChild(kUrl), ForwardResult::noInstance);
    {
        auto started = listen();
        ASSERT_EQ(started.status, ListenStatus::listening) << started.error;
        struct stat status {};
        ASSERT_EQ(::lstat(folder().c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);

        EXPECT_EQ(forwardFromChild(kUrl), ForwardResult::delivered);
        EXPECT_EQ(forwardFromChild("tervix://second"), ForwardResult::delivered);
        EXPECT_EQ(forwardFromChild(std::nullopt), ForwardResult::delivered);
        EXPECT_EQ(receivedAfter(3), (std::vector<std::string>{kUrl, "tervix://second", ""}));

        auto another = listen();
        EXPECT_EQ(another.status, ListenStatus::otherInstance);
        EXPECT_EQ(another.listener, nullptr);
        // The refused start must leave the live socket in place.
        EXPECT_EQ(forwardFromChild("tervix://third"), ForwardResult::delivered);
        EXPECT_EQ(receivedAfter(4).back(), "tervix://third");
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath()));
    EXPECT_EQ(forwardFromChild(kUrl), ForwardResult::noInstance);
    EXPECT_EQ(forwardFromChild(std::nullopt), ForwardResult::noInstance);
}

TEST_F(UrlForwardingTest, SocketLeftByADeadInstanceIsReplaced) {
    std::filesystem::create_directories(folder());
    ::chmod(folder().c_str(), 0700);
    {
        // Bound and closed without removal, as after a crash.
        const platform::UniqueFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath().c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    }
    EXPECT_EQ(urlscheme::forwardUrl(kUrl), ForwardResult::noInstance);

    auto started = listen();
    ASSERT_EQ(started.status, ListenStatus::listening) << started.error;
    EXPECT_EQ(forwardFromChild(kUrl), ForwardResult::delivered);
    EXPECT_EQ(receivedAfter(1), std::vector<std::string>{kUrl});
}

TEST_F(UrlForwardingTest, OnlyOneWellFormedUrlOfBoundedLengthIsTaken) {
    auto started = listen();
    ASSERT_EQ(started.status, ListenStatus::listening) << started.error;
    const std::string longest = "tervix://" + std::string(urlscheme::kMaxUrlLength - 9, 'a');
    struct Case {
        const char* name;
        std::string payload;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"longest allowed", longest + "\n", true},
        {"one byte too long", longest + "a\n", false},
        {"far too long", std::string(1 << 20, 'a'), false},
        {"no line feed", kUrl, false},
        {"two URLs", kUrl + "\n" + kUrl + "\n", false},
        {"empty: only come forward", "\n", true},
        {"NUL inside", "tervix://a" + std::string(1, '\0') + "b\n", false},
        {"carriage return", kUrl + "\r\n", false},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = exchange(socketPath(), c.payload);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, c.taken ? "ok\n" : "");
        if (c.taken) expected.push_back(c.payload.substr(0, c.payload.size() - 1));
    }
    EXPECT_EQ(forwardFromChild(longest + "a"), ForwardResult::refused);
    EXPECT_EQ(receivedAfter(expected.size() + 1), expected);
}

TEST_F(UrlForwardingTest, FolderThatIsNotPrivatelyOursIsNeverUsed) {
    struct Case {
        const char* name;
        std::function<void(const std::string& folder, const std::string& elsewhere)> arrange;
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"symbolic link to a private folder",
         [](const std::string& folder, const std::string& elsewhere) {
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         false},
        {"group-writable", [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0770); }, false},
        {"readable by others", [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0705); },
         false},
        {"owned by another user",
         [](const std::string& folder, const std::string&) {
             ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue;
        const std::string elsewhere = dir_ / "elsewhere";
        std::filesystem::remove_all(folder());
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0700);
        if (std::string(c.name).starts_with("symbolic")) {
            c.arrange(folder(), elsewhere);
        } else {
            std::filesystem::create_directories(folder());
            ::chmod(folder().c_str(), 0700);
            c.arrange(folder(), elsewhere);
        }
        auto started = listen();
        EXPECT_EQ(started.status, ListenStatus::failed);
        EXPECT_EQ(started.listener, nullptr);
        EXPECT_FALSE(started.error.empty());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath())));
        EXPECT_FALSE(std::filesystem::exists(elsewhere + "/url.sock"));
        EXPECT_EQ(urlscheme::forwardUrl(kUrl), ForwardResult::refused);
    }
}

// Without a runtime folder from the host the folder lies in the home folder, which no other user
// can make first: a folder made beforehand in the shared temporary folder, where another user
// would make it, changes nothing.
TEST_F(UrlForwardingTest, WithoutRuntimeFolderTheHomeHoldsTheSocket) {
    const std::string home = dir_ / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(dir_ / "root/tmp");
    const platform::MapEnvironment noRuntime{{"HOME", home}, {"TERVIX_SANDBOX_ROOT", dir_ / "root"}};
    const platform::ScopedEnvironment scope(noRuntime);
    const std::string squatted =
        platform::paths::hostPath("/private/tmp") + "/tervix-setup-" + std::to_string(::geteuid());
    std::filesystem::create_directories(squatted);
    ::chmod(squatted.c_str(), 0777);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(squatted.c_str(), kStranger, kStranger), 0);
    }

    auto started = listen();
    ASSERT_EQ(started.status, ListenStatus::listening) << started.error;
    EXPECT_EQ(urlscheme::runtimeFolderPath(), home + "/.tervix-setup");
    struct stat status {};
    ASSERT_EQ(::lstat((home + "/.tervix-setup").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    EXPECT_EQ(forwardFromChild(kUrl), ForwardResult::delivered);
    EXPECT_EQ(receivedAfter(1), std::vector<std::string>{kUrl});
    EXPECT_TRUE(std::filesystem::is_empty(squatted));
}

// Even with the folder opened up, another user's process is turned away by its credentials.
TEST_F(UrlForwardingTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    auto started = listen();
    ASSERT_EQ(started.status, ListenStatus::listening) << started.error;
    for (const std::string& reachable : {dir_.path(), dir_ / "run", folder()})
        ::chmod(reachable.c_str(), 0711);
    ::chmod(socketPath().c_str(), 0666);

    // Exit 0: connected and turned away; 1: the URL was taken; 2: could not even connect.
    const auto children = testing::forkChildren(1, [&](int) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
            ::setresuid(kStranger, kStranger, kStranger) != 0)
            ::_exit(3);
        const auto reply = exchange(socketPath(), "tervix://stranger\n");
        ::_exit(!reply ? 2 : reply->empty() ? 0 : 1);
    });
    EXPECT_TRUE(testing::waitAll(children));
    EXPECT_EQ(exchange(socketPath(), kUrl + "\n"), "ok\n");
    EXPECT_EQ(receivedAfter(2), std::vector<std::string>{kUrl});
}

}  // namespace
}  // namespace tervix
