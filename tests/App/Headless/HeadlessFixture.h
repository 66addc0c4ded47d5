#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "App/Headless/HeadlessOperations.h"
#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/ExtensionManager.h"
#include "App/Provisioning/ProxyManager.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/testing/ScriptedConfigurations.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/AppTestSupport.h"
#include "tests/App/Timeline.h"

namespace tervix::app {

inline constexpr std::int64_t kTunnelDisconnected = 1;
inline constexpr std::int64_t kTunnelConnected = 3;

// The headless role's "tervix: " lines ("log:…") and the proxy manager's lines ("proxy:…") on
// one timeline with the operations the fixture records.
class HeadlessTimeline final : public platform::LogSink {
public:
    void write(const platform::LogEntry& entry) override {
        if (entry.category == "system-log") events.add("log:" + entry.message);
        if (entry.category == "proxy") events.add("proxy:" + entry.message);
    }
    testing::Timeline events{""};
};

// A sandboxed machine on the virtual clock with the preferences scripted and every operation
// of the headless role recorded; tests change the members they need before running.
class HeadlessFixture : public ::testing::Test {
protected:
    HeadlessFixture() : scope(loop) {
        platform::setLogSink(sink);
        std::filesystem::create_directories(sandbox.hostPath("/private/tmp/dev.tervix.setup"));
        ops.migrateCredentials = record("migrateCredentials");
        ops.importManagedPreferences = record("importManagedPreferences");
        ops.isManaged = [this] { return managed; };
        ops.installAgents = record("installAgents");
        ops.migrateSettings = record("migrateSettings");
        ops.syncCatalog = record("syncCatalog");
        ops.enroll = [this] {
            timeline().add("enroll");
            if (enrolmentSucceeds) writeIdentity();
            return enrolmentSucceeds;
        };
        ops.makeExtensionManager = [this](const std::string& bundleID) {
            auto manager = ExtensionManager::make(bundleID);
            extensions.push_back(manager);
            return manager;
        };
        ops.makeProxyManager = [this] {
            proxy = ProxyManager::make(driver);
            return proxy;
        };
        ops.loadProxyConfigurations = [this](std::function<void(bool)> loaded) {
            const bool present = !driver->transparentProxies().empty();
            if (listDelay.count() == 0) {
                loaded(present);
                return;
            }
            platform::RunLoop::main().postAfter(listDelay, [this, present, loaded = std::move(loaded)] {
                timeline().add("list loaded");
                loaded(present);
            });
        };
        ops.liveSwap = [this](ExtensionManager& /*manager*/, const std::string& kind,
                              const std::function<void()>& quiesce, std::function<void()> resume) {
            timeline().add("liveSwap:" + kind);
            if (!swapProxy || kind != "proxy") return;
            quiesce();
            platform::RunLoop::main().postAfter(std::chrono::seconds(4), std::move(resume));
        };
        ops.scanApps = record("scanApps");
        ops.waitForReports = [this](std::chrono::milliseconds limit) {
            timeline().add("waitForReports:" + std::to_string(limit.count()));
            return true;
        };
        ops.autoInstall = record("autoInstall");
        // Background work of the proxy manager posts back from other threads: give it a little
        // real time in every slice, then move the virtual clock.
        ops.pumpMainLoop = [this](std::chrono::milliseconds slice) {
            loop.runUntil([] { return false; }, std::chrono::milliseconds(3));
            loop.runFor(slice);
        };
        ops.endProcess = [this](int status) { timeline().add("endProcess:" + std::to_string(status)); };
    }
    ~HeadlessFixture() override {
        proxy.reset();
        extensions.clear();
        loop.runUntil([] { return false; }, std::chrono::milliseconds(10));
        platform::setLogSink(nullptr);
    }

    testing::Timeline& timeline() { return sink->events; }
    std::function<void()> record(std::string name) {
        return [this, name] { timeline().add(name); };
    }
    void writeIdentity() {
        testing::writeFile(sandbox.hostPath(AppDeviceEnrollment::kIdentityPath), R"({"device_token":"t"})");
    }
    static platform::NETransparentProxyConfiguration ours() {
        platform::NETransparentProxyConfiguration configuration;
        configuration.identifier = "1";
        configuration.protocolConfiguration =
            platform::NETunnelProviderProtocol{ProxyManager::providerBundleID, "Tervix"};
        configuration.localizedDescription = "Tervix AI Proxy";
        configuration.isEnabled = true;
        return configuration;
    }
    // The events that are "tervix: " lines, in order.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& event : timeline().events())
            if (event.starts_with("log:")) out.push_back(event.substr(4));
        return out;
    }
    // Waits in real time for background work of the proxy manager to post back.
    bool settle(const std::function<bool()>& done) { return loop.runUntil(done, std::chrono::seconds(5)); }

    AppSandbox sandbox;
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scope;
    std::shared_ptr<HeadlessTimeline> sink = std::make_shared<HeadlessTimeline>();
    std::shared_ptr<platform::testing::ScriptedConfigurations> driver =
        std::make_shared<platform::testing::ScriptedConfigurations>();
    HeadlessOperations ops;
    bool managed = false;
    bool enrolmentSucceeds = true;
    bool swapProxy = false;
    std::chrono::milliseconds listDelay{0};
    // Held weakly, so what keeps them alive is the code under test.
    std::vector<std::weak_ptr<ExtensionManager>> extensions;
    std::shared_ptr<ProxyManager> proxy;
};

}  // namespace tervix::app
