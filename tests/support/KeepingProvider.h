#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "Platform/NetworkExtension/NEProvider.h"

namespace tervix::testing {

// Keeps every flow it is offered, so the driver's end of each connection stays open to be
// looked at.
class KeepingProvider final : public platform::NETransparentProxyProvider {
public:
    void startProxy(const Options&, StartCompletion completion) override { completion(std::nullopt); }
    void stopProxy(long, StopCompletion completion) override { completion(); }
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override {
        std::lock_guard lock(mutex_);
        flows_.push_back(std::move(flow));
        return true;
    }
    [[nodiscard]] size_t kept() {
        std::lock_guard lock(mutex_);
        return flows_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<platform::NEAppProxyFlow>> flows_;
};

}  // namespace tervix::testing
