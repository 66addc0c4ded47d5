/*
 * Routes a content filter's settings to its attached driver. The driver is copied under the mutex,
 * so attachDriver may run at the same time.
 */
#include "Platform/NetworkExtension/NEFilterDataProvider.h"

#include <cerrno>

#include "Platform/Dispatch/DispatchQueue.h"

namespace tervix::platform {

void NEFilterDataProvider::attachDriver(std::shared_ptr<FilterDriver> driver) {
    std::lock_guard lock(mutex_);
    driver_ = std::move(driver);
}

void NEFilterDataProvider::apply(const NEFilterSettings& settings, SettingsCompletion completion) {
    std::shared_ptr<FilterDriver> driver;
    {
        std::lock_guard lock(mutex_);
        driver = driver_;
    }
    if (driver) return driver->applySettings(settings, std::move(completion));
    // Without a driver the completion still runs, later, on a global queue with ENODEV. It never
    // runs inside apply.
    DispatchQueue::global()->async([completion = std::move(completion)] {
        completion(NetworkError{ENODEV, "No traffic driver is attached to the filter"});
    });
}

}  // namespace tervix::platform
