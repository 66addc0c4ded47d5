/*
 * Plays the system for a content filter provider within the process. `deliver` asks
 * `handleNewFlow` first. Only for a filterData verdict that filters outbound does it pass the
 * first outbound bytes, clipped to the peek size, to `handleOutboundData`. Each outcome is
 * recorded under `mutex_`. `deliverConcurrently` releases several threads together to exercise the
 * provider's concurrent handling. Settings are recorded or failed on request, with completions on
 * the global dispatch queue.
 */
#include "Platform/NetworkExtension/testing/InProcessFilterDriver.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::platform {

std::shared_ptr<InProcessFilterDriver> InProcessFilterDriver::make() {
    // The constructor is private, and shared ownership is needed for `shared_from_this` in
    // `attach`.
    return std::shared_ptr<InProcessFilterDriver>(new InProcessFilterDriver());
}

void InProcessFilterDriver::attach(const std::shared_ptr<NEFilterDataProvider>& provider) {
    {
        std::lock_guard lock(mutex_);
        provider_ = provider;
    }
    // The provider is stored before `attachDriver` runs, so it can be found during that call.
    provider->attachDriver(shared_from_this());
}

std::shared_ptr<NEFilterDataProvider> InProcessFilterDriver::provider() const {
    std::lock_guard lock(mutex_);
    return provider_.lock();
}

InProcessFilterDriver::Outcome InProcessFilterDriver::deliver(const std::shared_ptr<NEFilterFlow>& flow,
                                                              std::span<const std::uint8_t> firstOutbound) {
    Outcome outcome;
    // With no live provider, a default outcome is still recorded.
    if (auto filter = provider()) {
        outcome.newFlow = filter->handleNewFlow(flow);
        if (outcome.newFlow.kind == NEFilterNewFlowVerdict::Kind::filterData && outcome.newFlow.filterOutbound) {
            // For example, 10 bytes with a peek size of 4 passes the first 4, and a peek size of
            // 100 passes all 10.
            const auto peek = std::min(firstOutbound.size(), outcome.newFlow.peekOutboundBytes);
            outcome.outbound = filter->handleOutboundData(flow, 0, firstOutbound.first(peek));
        }
    }
    // Outcomes are recorded under the lock because `deliverConcurrently` calls this from several
    // threads.
    std::lock_guard lock(mutex_);
    outcomes_.push_back(outcome);
    return outcome;
}

NEFilterDataVerdict InProcessFilterDriver::deliverOutbound(const std::shared_ptr<NEFilterFlow>& flow,
                                                           std::span<const std::uint8_t> firstOutbound) {
    auto filter = provider();
    // Without a provider the flow is allowed, and nothing is recorded.
    return filter ? filter->handleOutboundData(flow, 0, firstOutbound) : NEFilterDataVerdict::allowVerdict();
}

std::vector<InProcessFilterDriver::Outcome> InProcessFilterDriver::deliverConcurrently(
    const std::shared_ptr<NEFilterFlow>& flow, std::span<const std::uint8_t> firstOutbound, size_t threads) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::vector<Outcome> results(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
        // References to the locals are used safely because every worker is joined before the
        // function returns.
        workers.emplace_back([&, i] {
            {
                std::unique_lock lock(gate);
                // The predicate covers spurious wake-ups and workers that reach the wait after
                // `open` was set.
                opened.wait(lock, [&] { return open; });
            }
            // Each worker writes only its own slot, so the results need no lock.
            results[i] = deliver(flow, firstOutbound);
        });
    }
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    for (auto& worker : workers)
        worker.join();
    return results;
}

void InProcessFilterDriver::failSettings(std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    settingsError_ = std::move(error);
}

std::vector<NEFilterSettings> InProcessFilterDriver::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

std::vector<InProcessFilterDriver::Outcome> InProcessFilterDriver::outcomes() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

void InProcessFilterDriver::applySettings(const NEFilterSettings& settings, SettingsCompletion completion) {
    std::optional<NetworkError> error;
    {
        std::lock_guard lock(mutex_);
        error = settingsError_;
        // A failed application is not recorded.
        if (!error) applied_.push_back(settings);
    }
    // The system answers on a thread of its own.
    DispatchQueue::global()->async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

}  // namespace tervix::platform
