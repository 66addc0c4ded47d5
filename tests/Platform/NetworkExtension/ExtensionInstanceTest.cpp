#include "Platform/NetworkExtension/ExtensionInstance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

using Cleanup = ExtensionInstance::Cleanup;
constexpr std::string_view kKind = "dev.tervix.setup.proxymonitor";

// Claims are locks of open files, so two claims made in one process meet as two processes'
// would.
TEST(ExtensionInstance, OneClaimPerKindAndNetworkNamespace) {
    const testing::Sandbox sandbox;
    std::string why;
    auto first = ExtensionInstance::claim(kKind, why);
    ASSERT_TRUE(first) << why;
    EXPECT_FALSE(ExtensionInstance::claim(kKind, why));
    EXPECT_EQ(why, "another dev.tervix.setup.proxymonitor runs in this network namespace");
    EXPECT_TRUE(ExtensionInstance::claim("dev.tervix.setup.flowmonitor", why)) << why;

    bool removed = false;
    EXPECT_EQ(ExtensionInstance::cleanUp(kKind, [&] { return removed = true; }), Cleanup::leftToRunningInstance);
    EXPECT_FALSE(removed);

    if (::geteuid() == 0) {
        // A thread in a network namespace of its own is another machine's extension.
        std::optional<bool> claimedElsewhere;
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) == 0) claimedElsewhere = ExtensionInstance::claim(kKind, why).has_value();
        }).join();
        ASSERT_TRUE(claimedElsewhere.has_value());
        EXPECT_TRUE(*claimedElsewhere) << why;
    }

    // Once the instance has ended, the next one claims and a cleanup removes.
    first.reset();
    EXPECT_EQ(ExtensionInstance::cleanUp(kKind, [&] { return removed = true; }), Cleanup::removed);
    EXPECT_TRUE(removed);
    EXPECT_TRUE(ExtensionInstance::claim(kKind, why)) << why;
}

// A start while a cleanup removes waits for it, and then runs: it is not taken for a second
// instance, and the removal never falls after its rules are in place.
TEST(ExtensionInstance, AStartDuringACleanupWaitsForItsRemoval) {
    const testing::Sandbox sandbox;
    std::promise<void> removing;
    std::promise<void> finishRemoval;
    auto cleanup = std::async(std::launch::async, [&, mayFinish = finishRemoval.get_future().share()] {
        return ExtensionInstance::cleanUp(kKind, [&] {
            removing.set_value();
            (void)testing::settlesWithin(mayFinish);
            return true;
        });
    });
    ASSERT_TRUE(testing::settlesWithin(removing.get_future()));
    std::atomic<bool> claimDone{false};
    auto start = std::async(std::launch::async, [&] {
        std::string why;
        const bool claimed = ExtensionInstance::claim(kKind, why).has_value();
        claimDone = true;
        return claimed;
    });
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(claimDone);
    finishRemoval.set_value();
    EXPECT_EQ(cleanup.get(), Cleanup::removed);
    ASSERT_EQ(start.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(start.get());
}

// Anyone who could open a claim could hold it: a folder open to others is never used.
TEST(ExtensionInstance, AFolderOthersCanReachIsRefused) {
    const testing::Sandbox sandbox;
    std::filesystem::create_directories(ExtensionInstance::folder());
    ASSERT_EQ(::chmod(ExtensionInstance::folder().c_str(), 0755), 0);
    std::string why;
    EXPECT_FALSE(ExtensionInstance::claim(kKind, why));
    EXPECT_NE(why.find("is not a private folder"), std::string::npos) << why;
    EXPECT_TRUE(std::filesystem::is_empty(ExtensionInstance::folder()));
}

}  // namespace
}  // namespace tervix::platform
