/*
 * Tests how ExtensionHost drives a provider and a driver from a saved configuration. The fakes
 * record each call they receive in a shared Journal. The fixture saves a configuration through
 * SavedConfigurationStore, runs a host on it and polls until the host publishes a given status.
 * Changes to the saved files reach the host through the store's watch. The tests check the order
 * of prepare, start, delivery and stop, and the stop reason for each kind of change. Separate
 * tests check the store's round trip, its handling of malformed files and which file its watch
 * reports.
 */
#include "Platform/NetworkExtension/ExtensionHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using Request = TransparentProxyConfiguration::Request;

// Everything the host asks of the provider and the driver, in order.
class Journal {
public:
    // Guarded by a mutex because the host calls the fakes from its own threads while the test
    // reads events().
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy, so a caller can compare it while the host keeps adding events.
    [[nodiscard]] std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Logs only prepare, startDelivering and stopDelivering. applySettings succeeds at once without an
// entry, and serve does nothing.
class FakeDriver final : public HostedDriver {
public:
    explicit FakeDriver(Journal& journal) : journal_(journal) {}
    std::optional<NetworkError> prepare() override {
        journal_.add("prepare");
        return std::nullopt;
    }
    void applySettings(const NETransparentProxyNetworkSettings&, SettingsCompletion completion) override {
        completion(std::nullopt);
    }
    void serve(std::shared_ptr<NETransparentProxyProvider>) override {}
    void startDelivering(std::shared_ptr<NETransparentProxyProvider>) override { journal_.add("deliver"); }
    void stopDelivering() override { journal_.add("stop delivering"); }

private:
    Journal& journal_;
};

// A provider whose start completion the test releases, with or without an error.
class FakeProvider final : public NETransparentProxyProvider {
public:
    explicit FakeProvider(Journal& journal) : journal_(journal) {}
    // The completion is stored under the lock and, unless holdStart was called, is run at once
    // with startError_, which is empty unless failStart set it.
    void startProxy(const Options&, StartCompletion completion) override {
        journal_.add("startProxy");
        std::lock_guard lock(mutex_);
        pending_ = std::move(completion);
        if (autoComplete_) std::exchange(pending_, nullptr)(startError_);
    }
    // Logs the stop reason as a number, so each test can check which reason the host gave, then
    // completes at once.
    void stopProxy(long reason, StopCompletion completion) override {
        journal_.add("stopProxy " + std::to_string(reason));
        completion();
    }
    // Returning false declines every flow.
    bool handleNewFlow(std::shared_ptr<NEAppProxyFlow>) override { return false; }

    // Must be called before runHost, since startProxy checks it when the host asks for the start.
    void holdStart() { autoComplete_ = false; }
    void failStart(NetworkError error) { startError_ = std::move(error); }
    // The completion is taken out under the lock and run after it is released, so the host can
    // call back into the provider from the completion.
    void releaseStart() {
        StartCompletion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::exchange(pending_, nullptr);
        }
        if (completion) completion(startError_);
    }

private:
    Journal& journal_;
    std::mutex mutex_;
    StartCompletion pending_;
    bool autoComplete_ = true;
    std::optional<NetworkError> startError_;
};

// Fixture members are declared in order: dir_ first, so store_ can be built in it, and hosts_
// last.
class ExtensionHostTest : public ::testing::Test {
public:
    ExtensionHostTest() : store_(dir_ / "ne") {}
    // Every host is stopped for good before the journal and the folders it uses go, so none of
    // its work (a reconcile that finds the folder gone) runs on after the test.
    ~ExtensionHostTest() override {
        // Each terminate is waited for, with a bound, before the members the host uses are
        // destroyed.
        for (const auto& host : hosts_) {
            auto stopped = std::make_shared<std::promise<void>>();
            host->terminate([stopped] { stopped->set_value(); });
            (void)testing::settlesWithin(stopped->get_future());
        }
    }

    // Saves a configuration with the given provider identifier, name "Tervix", enabled flag and
    // request, and fails the test if the save fails.
    void save(bool enabled, Request request, std::string identifier = "dev.tervix.setup.proxymonitor") {
        ASSERT_TRUE(store_.saveTransparentProxy({std::move(identifier), "Tervix", enabled, request}));
    }
    // Each host is recorded so the destructor can terminate it.
    std::shared_ptr<ExtensionHost> runHost() {
        auto host = ExtensionHost::make(provider_, std::make_shared<FakeDriver>(journal_), store_);
        host->run();
        hosts_.push_back(host);
        return host;
    }
    // Waits (bounded) until the host has published `status`.
    bool reaches(const std::shared_ptr<ExtensionHost>& host, NEVPNStatus status) {
        // Polls up to 1000 times with 5 ms sleeps, so about five seconds. The status counts only
        // when the host reports it, the store loads it and the status file exists.
        for (int i = 0; i < 1000; ++i) {
            if (host->status() == status && store_.loadStatus() == status &&
                std::filesystem::exists(store_.statusPath())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    testing::TempDir dir_;
    SavedConfigurationStore store_;
    Journal journal_;
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>(journal_);
    std::vector<std::shared_ptr<ExtensionHost>> hosts_;
};

TEST_F(ExtensionHostTest, StartedConfigurationConnectsAndDeliversOnlyAfterTheStartCompletes) {
    // The start completion is held, so the host stays in connecting until the test releases it.
    save(true, Request::start);
    provider_->holdStart();
    auto host = runHost();
    ASSERT_TRUE(reaches(host, NEVPNStatus::connecting));
    // "connecting" is published just before the start is asked for.
    const std::vector<std::string> starting{"prepare", "startProxy"};
    // Only prepare and startProxy may appear before the release; delivery must wait for the
    // completion.
    EXPECT_TRUE(tervix::testing::waitFor([&] { return journal_.events() == starting; }, std::chrono::seconds(10)))
        << journal_.events().size() << " events";
    // Releasing the start with no error lets the host move to connected and start delivering.
    provider_->releaseStart();
    ASSERT_TRUE(reaches(host, NEVPNStatus::connected));
    EXPECT_EQ(journal_.events(), (std::vector<std::string>{"prepare", "startProxy", "deliver"}));
}

TEST_F(ExtensionHostTest, FailedStartLeavesTheProxyDisconnectedWithoutDelivery) {
    save(true, Request::start);
    // The failure is passed to the completion at once, because the start is not held in this test.
    provider_->failStart(NetworkError{1, "Operation not permitted"});
    auto host = runHost();
    ASSERT_TRUE(reaches(host, NEVPNStatus::disconnected));
    // After a failed start, delivery is stopped and never started.
    EXPECT_EQ(journal_.events(), (std::vector<std::string>{"prepare", "startProxy", "stop delivering"}));
}

TEST_F(ExtensionHostTest, ConfigurationChangesStopWithTheirReason) {
    struct Case {
        const char* name;
        std::function<void(ExtensionHostTest&)> change;
        std::string stop;
        NEVPNStatus status;
    };
    // The stop reasons are 1 for a stop request, 9 when disabled and 10 when removed. Removal also
    // leaves the status invalid rather than disconnected.
    const Case cases[] = {
        {"stop request", [](auto& t) { t.save(true, Request::stop); }, "stopProxy 1", NEVPNStatus::disconnected},
        {"disabled", [](auto& t) { t.save(false, Request::start); }, "stopProxy 9", NEVPNStatus::disconnected},
        {"removed", [](auto& t) { ASSERT_TRUE(t.store_.removeTransparentProxy()); }, "stopProxy 10",
         NEVPNStatus::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so an earlier host's files and watch do not see this case's
        // changes.
        store_ = SavedConfigurationStore(dir_ / c.name);  // a host per case, each on its own folder
        save(true, Request::start);
        auto host = runHost();
        ASSERT_TRUE(reaches(host, NEVPNStatus::connected));
        const auto before = journal_.events().size();
        c.change(*this);  // the store's watch tells the host
        ASSERT_TRUE(reaches(host, c.status));
        const auto events = journal_.events();
        // Exactly two new events: the delivery stop and then the provider stop.
        ASSERT_EQ(events.size(), before + 2);
        // The rules go before the provider hears of the stop.
        EXPECT_EQ(events[before], "stop delivering");
        EXPECT_EQ(events[before + 1], c.stop);
    }
}

TEST_F(ExtensionHostTest, ConfigurationOfAnotherProviderIsNotStarted) {
    // The identifier differs from the default "dev.tervix.setup.proxymonitor" used elsewhere, and
    // the host publishes invalid for it.
    save(true, Request::start, "dev.example.other");
    auto host = runHost();
    ASSERT_TRUE(reaches(host, NEVPNStatus::invalid));
    // Telling the host of a change again must still not start the provider.
    host->configurationChanged();
    ASSERT_TRUE(reaches(host, NEVPNStatus::invalid));
    // Only the driver's prepare ran; startProxy was never called.
    EXPECT_EQ(journal_.events(), (std::vector<std::string>{"prepare"}));
}

TEST_F(ExtensionHostTest, TerminationStopsTheRunningProxyFirst) {
    save(true, Request::start);
    auto host = runHost();
    ASSERT_TRUE(reaches(host, NEVPNStatus::connected));
    std::mutex mutex;
    std::condition_variable done;
    bool stopped = false;
    // The completion runs on the host's thread, so the flag is set under the mutex and the waiting
    // thread is woken.
    host->terminate([&] {
        std::lock_guard lock(mutex);
        stopped = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; }));
    EXPECT_EQ(host->status(), NEVPNStatus::disconnected);
    // Termination stops the provider with reason 0 as its last call.
    EXPECT_EQ(journal_.events().back(), "stopProxy 0");
}

TEST(SavedConfigurationStore, RoundTripAndMalformedFiles) {
    testing::TempDir dir;
    SavedConfigurationStore store(dir / "ne");
    // An empty folder has no configuration, and its status loads as invalid.
    EXPECT_FALSE(store.loadTransparentProxy());
    EXPECT_EQ(store.loadStatus(), NEVPNStatus::invalid);

    const TransparentProxyConfiguration saved{"dev.tervix.setup.proxymonitor", "Tervix", true, Request::start};
    ASSERT_TRUE(store.saveTransparentProxy(saved));
    EXPECT_EQ(store.loadTransparentProxy(), saved);
    ASSERT_TRUE(store.publishStatus(NEVPNStatus::connected));
    EXPECT_EQ(store.loadStatus(), NEVPNStatus::connected);

    // The request word is matched exactly, so "START" loads as a stop request.
    testing::writeFile(store.configurationPath(), R"({"providerBundleIdentifier":"x","request":"START"})");
    EXPECT_EQ(store.loadTransparentProxy()->request, Request::stop) << "only the exact word starts the proxy";
    // A JSON array, text that is not JSON and an empty file all load as no configuration.
    for (const char* text : {"[]", "not json", ""}) {
        testing::writeFile(store.configurationPath(), text);
        EXPECT_FALSE(store.loadTransparentProxy()) << text;
    }
    // A status number outside the known values loads as invalid.
    testing::writeFile(store.statusPath(), R"({"status":9})");
    EXPECT_EQ(store.loadStatus(), NEVPNStatus::invalid);
}

TEST(SavedConfigurationStore, WatchReportsWhichFileChanged) {
    testing::TempDir dir;
    SavedConfigurationStore store(dir / "ne");
    std::mutex mutex;
    std::condition_variable changed;
    bool configuration = false;
    bool status = false;
    // Flags are merged with ||, because one change can be reported over several callbacks.
    auto watch = store.watch([&](bool configurationChanged, bool statusChanged) {
        std::lock_guard lock(mutex);
        configuration = configuration || configurationChanged;
        status = status || statusChanged;
        changed.notify_all();
    });
    ASSERT_TRUE(watch);
    // Publishing a status must report a status change and no configuration change.
    ASSERT_TRUE(store.publishStatus(NEVPNStatus::connecting));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return status; }));
        EXPECT_FALSE(configuration);
    }
    // Saving the configuration must then report a configuration change.
    ASSERT_TRUE(store.saveTransparentProxy({"dev.tervix.setup.proxymonitor", "Tervix", true, Request::start}));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return configuration; }));
}

}  // namespace
}  // namespace tervix::platform
