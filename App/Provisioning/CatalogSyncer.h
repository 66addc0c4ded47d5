#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Log/Log.h"

namespace tervix::platform {
class DispatchQueue;
class DispatchTimer;
class HttpTransport;
class Scheduler;
}  // namespace tervix::platform

namespace tervix::app {

// Downloads the tenant's AI-service catalog and stores the answer unchanged as catalog.json in
// the shared state folder, where the proxy and the content filter replace their baseline with
// it. Every sync runs on the syncer's one serial queue, so syncs never overlap; queued syncs
// hold the syncer weakly, which is why it only exists behind a shared pointer.
class CatalogSyncer final : public std::enable_shared_from_this<CatalogSyncer> {
public:
    static constexpr const char* kCatalogPath = "/private/tmp/dev.tervix.setup/catalog.json";
    static constexpr const char* kCatalogEndpoint = "/api/tervix/v1/endpoint/catalog/";

    // What a sync talks to, how long it waits and how much it takes; the defaults are the real
    // ones.
    struct Options {
        platform::HttpTransport* transport = nullptr;  // none: the process's transport
        platform::Scheduler* scheduler = nullptr;      // none: real time
        std::chrono::milliseconds requestTimeout{30000};
        // The whole download: a peer that keeps sending a byte now and then must not hold the
        // bring-up or the queue behind the Catalog tab's Fetch.
        std::chrono::milliseconds deadline = defaultDeadline();
        // Far above any tenant's catalog; the extensions load the whole file.
        size_t maxBodyBytes = size_t{8} << 20;
    };
    // 120 s, or the test-only TERVIX_CATALOG_DEADLINE_MS with which whole-program tests shorten it.
    [[nodiscard]] static std::chrono::milliseconds defaultDeadline();

    struct Credential {
        std::string key;
        std::string baseURL;
    };

    [[nodiscard]] static std::shared_ptr<CatalogSyncer> init();
    [[nodiscard]] static std::shared_ptr<CatalogSyncer> init(const Options& options);
    ~CatalogSyncer();
    CatalogSyncer(const CatalogSyncer&) = delete;
    CatalogSyncer& operator=(const CatalogSyncer&) = delete;

    // One sync now, then one every `intervalSeconds` for the syncer's life.
    void start();
    // Queues one sync and returns at once.
    void syncOnce();
    // Runs one sync and returns when it is over, write included. Refused (false, nothing run)
    // when called from the syncer's own queue, where it would wait for itself.
    bool syncBlocking();

    static constexpr std::chrono::seconds intervalSeconds{21600};

private:
    explicit CatalogSyncer(const Options& options);

    [[nodiscard]] std::optional<Credential> resolveCredential() const;
    void runSync();
    void write(const std::string& body, size_t entryCount);
    // Work for the queue that runs a sync only while the syncer is still alive.
    [[nodiscard]] std::function<void()> weakSync();

    platform::Logger logger{"dev.tervix.setup", "catalog-sync"};
    std::unique_ptr<platform::DispatchTimer> timer;
    std::shared_ptr<platform::DispatchQueue> queue;
    Options options_;
};

}  // namespace tervix::app
