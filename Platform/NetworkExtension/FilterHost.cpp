#include "Platform/NetworkExtension/FilterHost.h"

#include "Platform/NetworkExtension/NEProviderStopReason.h"

namespace tervix::platform {
namespace {

bool wantsRunning(const std::optional<ContentFilterConfiguration>& configuration) {
    return configuration && configuration->providerBundleIdentifier == FilterHost::kProviderBundleIdentifier &&
           configuration->enabled && configuration->filterSockets;
}

NEProviderStopReason stopReasonFor(const std::optional<ContentFilterConfiguration>& configuration, bool terminating) {
    if (terminating) return NEProviderStopReason::none;
    if (!configuration || configuration->providerBundleIdentifier != FilterHost::kProviderBundleIdentifier) {
        return NEProviderStopReason::configurationRemoved;
    }
    if (!configuration->enabled) return NEProviderStopReason::configurationDisabled;
    return NEProviderStopReason::userInitiated;
}

}  // namespace

std::shared_ptr<FilterHost> FilterHost::make(std::shared_ptr<NEFilterDataProvider> provider,
                                             std::shared_ptr<HostedFilterDriver> driver,
                                             SavedConfigurationStore store) {
    return std::shared_ptr<FilterHost>(new FilterHost(std::move(provider), std::move(driver), std::move(store)));
}

FilterHost::FilterHost(std::shared_ptr<NEFilterDataProvider> provider, std::shared_ptr<HostedFilterDriver> driver,
                       SavedConfigurationStore store)
    : provider_(std::move(provider)), driver_(std::move(driver)), store_(std::move(store)) {
    provider_->attachDriver(driver_);
}

void FilterHost::run() {
    queue_->async([self = shared_from_this()] {
        if (auto error = self->driver_->prepare()) {
            self->log_.error("filter driver not ready: %{public}s", error->localizedDescription);
        }
        // Watch before the first read, so no change falls between the two; the watch thread
        // never holds the host.
        std::weak_ptr<FilterHost> weak = self;
        self->watch_ = self->store_.watch([weak, queue = self->queue_](bool configuration, bool /*status*/) {
            if (!configuration) return;
            queue->async([weak] {
                if (auto host = weak.lock()) {
                    // A start that failed is tried again only when the configuration says so anew.
                    host->startFailed_ = false;
                    host->reconcile();
                }
            });
        });
        self->reconcile();
    });
}

void FilterHost::terminate(std::function<void()> stopped) {
    queue_->async([self = shared_from_this(), stopped = std::move(stopped)]() mutable {
        self->terminating_ = true;
        self->stoppedHandlers_.push_back(std::move(stopped));
        self->reconcile();
    });
}

bool FilterHost::running() const {
    return state_ == State::running;
}

void FilterHost::reconcile() {
    const auto configuration = store_.loadContentFilter();
    const bool wanted = !terminating_ && wantsRunning(configuration);
    switch (state_.load()) {
        case State::stopped:
            if (wanted && !startFailed_) return start();
            if (terminating_) {
                for (auto& stopped : std::exchange(stoppedHandlers_, {}))
                    stopped();
            }
            return;
        case State::running:
            if (!wanted) stop(static_cast<long>(stopReasonFor(configuration, terminating_)));
            return;
        case State::starting:
        case State::stopping:
            return;  // the pending completion looks again
    }
}

void FilterHost::start() {
    state_ = State::starting;
    provider_->startFilter([self = shared_from_this()](std::optional<NetworkError> error) {
        self->queue_->async([self, failed = error.has_value()] {
            if (failed) {
                // The driver removed what it had applied; nothing is left to hold a flow.
                self->driver_->stopDelivering();
                self->startFailed_ = true;
                self->state_ = State::stopped;
            } else {
                self->driver_->startDelivering(self->provider_);
                self->state_ = State::running;
            }
            self->reconcile();
        });
    });
}

void FilterHost::stop(long reason) {
    state_ = State::stopping;
    // The rules go first, so no flow waits on a filter that is stopping.
    driver_->stopDelivering();
    provider_->stopFilter(reason, [self = shared_from_this()] {
        self->queue_->async([self] {
            self->state_ = State::stopped;
            self->reconcile();
        });
    });
}

}  // namespace tervix::platform
