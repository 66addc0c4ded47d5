/*
 * Checks the configurations saved in a folder for the transparent proxy and the content filter, as
 * the app side (`makeSavedConfigurations`) and the host side (`SavedConfigurationStore`) each see
 * them. Tests save and list entries, start and stop the tunnel by flipping the stored request,
 * check that failures carry a readable description, and follow status published through the shared
 * folder. The helpers `save` and `loadAll` read their result right after the call, so they rely on
 * the completion having run by then. A completion that never fires leaves a default `Error` or an
 * empty list.
 */
#include "Platform/NetworkExtension/NEConfigurations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;
using Error = NEConfigurations::Error;

// Builds a configuration with the proxymonitor bundle identifier and the "Tervix" server address,
// enabled unless told otherwise. It has no identifier yet; the first save assigns one, as the
// first test checks.
NETransparentProxyConfiguration proxy(std::string description, bool enabled = true) {
    NETransparentProxyConfiguration configuration;
    configuration.protocolConfiguration = NETunnelProviderProtocol{"dev.tervix.setup.proxymonitor", "Tervix"};
    configuration.localizedDescription = std::move(description);
    configuration.isEnabled = enabled;
    return configuration;
}

// The configuration is taken by reference so the identifier assigned on save shows up in the
// caller's copy.
Error save(NEConfigurations& configurations, NETransparentProxyConfiguration& configuration) {
    Error out;
    configurations.saveTransparentProxy(configuration, [&](const Error& error) { out = error; });
    return out;
}

std::vector<NETransparentProxyConfiguration> loadAll(NEConfigurations& configurations) {
    std::vector<NETransparentProxyConfiguration> out;
    // A load error fails the test, but the list is still moved out so later checks report what did
    // arrive.
    configurations.loadAllTransparentProxies([&](auto list, const Error& error) {
        EXPECT_FALSE(error);
        out = std::move(list);
    });
    return out;
}

TEST(SavedConfigurations, KeepsTheListInCreationOrderAndTheHostRunsTheFirst) {
    testing::TempDir dir;
    const SavedConfigurationStore store(dir / "ne");
    const auto configurations = makeSavedConfigurations(store.directory());
    EXPECT_TRUE(loadAll(*configurations).empty());

    auto first = proxy("first");
    first.isOnDemandEnabled = true;
    first.onDemandRules = {R"({"action":"connect","interfaceTypeMatch":"wifi"})"};
    auto second = proxy("second", false);
    ASSERT_FALSE(save(*configurations, first));
    ASSERT_FALSE(save(*configurations, second));
    EXPECT_FALSE(first.identifier.empty());
    EXPECT_NE(first.identifier, second.identifier);
    first.localizedDescription = "first, renamed";
    ASSERT_FALSE(save(*configurations, first));
    // Saving `first` again after the rename replaces its entry in place rather than adding one.
    // The list stays in creation order, and the comparison covers whole configurations, on-demand
    // rules included.
    EXPECT_EQ(loadAll(*configurations), (std::vector{first, second}));

    // The host reads the first entry, and runs it only once it was asked to start.
    EXPECT_EQ(store.loadTransparentProxy(),
              (TransparentProxyConfiguration{"dev.tervix.setup.proxymonitor", "Tervix", true,
                                             TransparentProxyConfiguration::Request::stop}));
    // An empty `Error` means success; starting sets the stored request to start, and stopping sets
    // it back to stop.
    EXPECT_FALSE(configurations->startVPNTunnel(first));
    EXPECT_EQ(store.loadTransparentProxy()->request, TransparentProxyConfiguration::Request::start);
    configurations->stopVPNTunnel(first);
    EXPECT_EQ(store.loadTransparentProxy()->request, TransparentProxyConfiguration::Request::stop);

    // A configuration written by device management as one object counts as the list of one.
    testing::writeFile(
        store.configurationPath(),
        R"({"providerBundleIdentifier":"dev.tervix.setup.proxymonitor","serverAddress":"Tervix","enabled":true})");
    // The single object is read as a list of one, and that entry can be started like a saved one.
    const auto managed = loadAll(*configurations);
    ASSERT_EQ(managed.size(), 1U);
    EXPECT_FALSE(configurations->startVPNTunnel(managed[0]));
    EXPECT_EQ(store.loadTransparentProxy()->request, TransparentProxyConfiguration::Request::start);
}

TEST(SavedConfigurations, AStopWithNothingToStopLeavesTheStoreAlone) {
    testing::TempDir dir;
    const SavedConfigurationStore store(dir / "ne");
    const auto configurations = makeSavedConfigurations(store.directory());
    auto saved = proxy("saved");
    ASSERT_FALSE(save(*configurations, saved));
    auto unknown = saved;
    // No save assigned this identifier, so stopping it must leave the file byte for byte as it
    // was.
    unknown.identifier = "99";
    const std::string before = testing::readFile(store.configurationPath());
    configurations->stopVPNTunnel(unknown);
    EXPECT_EQ(testing::readFile(store.configurationPath()), before);

    // A list that cannot be read is never replaced by an empty one.
    testing::writeFile(store.configurationPath(), "[{\"truncated");
    // The configuration is known, but the list cannot be parsed, so the stop must not rewrite the
    // file.
    configurations->stopVPNTunnel(saved);
    EXPECT_EQ(testing::readFile(store.configurationPath()), "[{\"truncated");
}

TEST(SavedConfigurations, FailuresCarryADescription) {
    testing::TempDir dir;
    const SavedConfigurationStore store(dir / "ne");
    const auto configurations = makeSavedConfigurations(store.directory());
    auto enabled = proxy("enabled");
    auto disabled = proxy("disabled", false);
    ASSERT_FALSE(save(*configurations, enabled));
    ASSERT_FALSE(save(*configurations, disabled));

    auto unsaved = proxy("unsaved");
    auto noProtocol = proxy("no protocol");
    noProtocol.protocolConfiguration.reset();
    // A copy of `enabled` under an identifier the store does not hold stands for a configuration
    // removed elsewhere; reloading it must report the removal.
    const auto removed = [&] {
        auto copy = enabled;
        copy.identifier = "99";
        return copy;
    }();
    Error reload;
    auto reloaded = removed;
    configurations->loadTransparentProxy(reloaded, [&](const Error& error) { reload = error; });

    struct Case {
        const char* name;
        Error error;
        const char* description;
    };
    const testing::TempDir other;
    testing::writeFile(other / "file", "");
    // The parent "file" is a regular file, so no folder can be made under it and saving must fail.
    // Its wording is not fixed, so the case has no expected text and only a non-empty description
    // is required.
    const auto unwritable = makeSavedConfigurations(other / "file/ne");
    auto toUnwritable = proxy("x");
    // Every call in the list runs while the vector is built, before the loop checks any of them.
    for (const auto& c : std::vector<Case>{
             {"start unsaved", configurations->startVPNTunnel(unsaved), "The configuration has not been saved."},
             {"start disabled", configurations->startVPNTunnel(disabled), "The configuration is disabled."},
             {"save without protocol", save(*configurations, noProtocol), "The configuration has no protocol."},
             {"reload removed", reload, "The configuration was removed from the preferences."},
             {"save unwritable", save(*unwritable, toUnwritable), nullptr},
         }) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.error);
        if (c.description) {
            EXPECT_EQ(c.error->localizedDescription, c.description);
        }
        EXPECT_FALSE(c.error->localizedDescription.empty());
    }
    // None of the failed calls changed the two saved entries.
    EXPECT_EQ(loadAll(*configurations).size(), 2U);
}

TEST(SavedConfigurations, StatusIsSharedAndDeliveredOnTheMainQueueUntilRemoved) {
    testing::TempDir dir;
    const SavedConfigurationStore store(dir / "ne");
    RunLoop loop;
    const ScopedMainRunLoop scope(loop);
    // Two processes following one tunnel: each has its own view of the folder.
    const auto writer = makeSavedConfigurations(store.directory());
    const auto follower = makeSavedConfigurations(store.directory());
    auto configuration = proxy("ours");
    ASSERT_FALSE(save(*writer, configuration));
    auto second = proxy("second");
    ASSERT_FALSE(save(*writer, second));

    std::vector<std::int64_t> heard;
    bool offMain = false;
    // The follower saved nothing itself; the status reaches it only through the folder that both
    // views share.
    const auto token = follower->addStatusObserver(configuration, [&](std::int64_t status) {
        offMain = offMain || !loop.isCurrent();
        heard.push_back(status);
    });
    ASSERT_TRUE(store.publishStatus(NEVPNStatus::connecting));
    // `runUntil` pumps the main loop for up to ten seconds. "Connecting" is expected to arrive as
    // 2 and "connected" as 3.
    ASSERT_TRUE(loop.runUntil([&] { return !heard.empty() && heard.back() == 2; }, 10s));
    ASSERT_TRUE(store.publishStatus(NEVPNStatus::connected));
    ASSERT_TRUE(loop.runUntil([&] { return heard.back() == 3; }, 10s));
    EXPECT_FALSE(offMain);
    EXPECT_EQ(follower->status(configuration), 3);
    EXPECT_EQ(follower->status(second), 0) << "only the first configuration has a running tunnel";

    follower->removeStatusObserver(token);
    const auto count = heard.size();
    ASSERT_TRUE(store.publishStatus(NEVPNStatus::disconnected));
    // The predicate never holds, so the loop runs the full 200 ms, giving a late delivery time to
    // show up before the count is compared.
    loop.runUntil([] { return false; }, 200ms);
    EXPECT_EQ(heard.size(), count);
}

TEST(SavedConfigurations, TheContentFilterIsSavedForTheFilterExtension) {
    testing::TempDir dir;
    const auto configurations = makeSavedConfigurations(dir / "ne");
    NEFilterConfiguration loaded;
    configurations->loadContentFilter([&](NEFilterConfiguration configuration, const Error& error) {
        EXPECT_FALSE(error);
        loaded = std::move(configuration);
    });
    // Before anything is saved, loading gives a default filter configuration and no error.
    EXPECT_EQ(loaded, NEFilterConfiguration{});

    const NEFilterConfiguration saved{NEFilterProviderConfiguration{true, false}, "Tervix", true};
    Error error;
    configurations->saveContentFilter(saved, [&](const Error& e) { error = e; });
    ASSERT_FALSE(error);
    configurations->loadContentFilter(
        [&](NEFilterConfiguration configuration, const Error&) { loaded = configuration; });
    EXPECT_EQ(loaded, saved);
    // What the filter host reads of it.
    EXPECT_EQ(SavedConfigurationStore(dir / "ne").loadContentFilter(),
              (ContentFilterConfiguration{"dev.tervix.setup.flowmonitor", true, true}));
}

}  // namespace
}  // namespace tervix::platform
