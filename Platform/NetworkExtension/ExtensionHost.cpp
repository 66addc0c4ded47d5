/*
 * Drives the provider from the saved transparent-proxy configuration on one serial queue. run()
 * prepares the driver, installs a store watch that posts onConfigurationChange, then reconciles
 * and publishes the status. reconcile() compares the wanted state with status_ and calls start()
 * or stop(); their completions post back to the queue, set the status and reconcile again, so a
 * change or terminate that arrives mid-transition is acted on once the transition ends.
 * exitOnTermination turns SIGTERM and SIGINT into a byte on a pipe, which a detached thread reads
 * before it terminates the host, runs the exit hook and ends the process.
 */
#include "Platform/NetworkExtension/ExtensionHost.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace tervix::platform {
namespace {

using Configuration = TransparentProxyConfiguration;

// Once this passes after a signal, the process exits whether or not the proxy has reported itself
// stopped.
constexpr std::chrono::seconds kTerminationLimit{5};

bool wantsRunning(const std::optional<Configuration>& configuration) {
    return configuration && configuration->providerBundleIdentifier == ExtensionHost::kProviderBundleIdentifier &&
           configuration->enabled && configuration->request == Configuration::Request::start;
}

// Returns none when terminating. Otherwise a missing configuration, or one naming another
// provider, reads as removed and is checked before `enabled`, so a disabled foreign configuration
// still counts as removed.
NEProviderStopReason stopReasonFor(const std::optional<Configuration>& configuration, bool terminating) {
    if (terminating) return NEProviderStopReason::none;
    if (!configuration || configuration->providerBundleIdentifier != ExtensionHost::kProviderBundleIdentifier) {
        return NEProviderStopReason::configurationRemoved;
    }
    if (!configuration->enabled) return NEProviderStopReason::configurationDisabled;
    return NEProviderStopReason::userInitiated;
}

// The hook lives in a function-local static. The mutex orders setBeforeExitHook against the exit
// thread's copy.
std::mutex exitHookMutex;
std::function<void()>& exitHook() {
    static std::function<void()> hook;
    return hook;
}

int terminationPipe[2] = {-1, -1};

// Only writes one byte to the pipe. The thread on the read end does the real work outside the
// signal handler.
void onTerminationSignal(int /*signal*/) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(terminationPipe[1], &byte, 1);
}

}  // namespace

std::shared_ptr<ExtensionHost> ExtensionHost::make(std::shared_ptr<NETransparentProxyProvider> provider,
                                                   std::shared_ptr<HostedDriver> driver,
                                                   SavedConfigurationStore store) {
    return std::shared_ptr<ExtensionHost>(new ExtensionHost(std::move(provider), std::move(driver), std::move(store)));
}

ExtensionHost::ExtensionHost(std::shared_ptr<NETransparentProxyProvider> provider, std::shared_ptr<HostedDriver> driver,
                             SavedConfigurationStore store)
    : provider_(std::move(provider)), driver_(std::move(driver)), store_(std::move(store)) {}

void ExtensionHost::run() {
    queue_->async([self = shared_from_this()] {
        if (auto error = self->driver_->prepare()) {
            self->log_.error("traffic driver not ready: %{public}s", error->localizedDescription);
        }
        // Watch before the first read, so no change falls between the two.
        // The watch thread never holds the host: the last holder would have to join itself.
        std::weak_ptr<ExtensionHost> weak = self;
        self->watch_ = self->store_.watch([weak, queue = self->queue_](bool configuration, bool /*status*/) {
            // Status-only changes are ignored, so the host's own publishStatus does not wake it
            // again.
            if (!configuration) return;
            queue->async([weak] {
                if (auto host = weak.lock()) host->onConfigurationChange();
            });
        });
        self->reconcile();
        // Always published once, so a status left by an earlier run never stands.
        (void)self->store_.publishStatus(self->status_);
    });
}

void ExtensionHost::configurationChanged() {
    queue_->async([self = shared_from_this()] { self->onConfigurationChange(); });
}

void ExtensionHost::onConfigurationChange() {
    // A start that failed is tried again only when the configuration says so anew.
    startFailed_ = false;
    reconcile();
}

void ExtensionHost::terminate(std::function<void()> stopped) {
    queue_->async([self = shared_from_this(), stopped = std::move(stopped)]() mutable {
        self->terminating_ = true;
        self->stoppedHandlers_.push_back(std::move(stopped));
        self->reconcile();
    });
}

NEVPNStatus ExtensionHost::status() const {
    return status_;
}

void ExtensionHost::reconcile() {
    const auto configuration = store_.loadTransparentProxy();
    // Terminating overrides any configuration: the proxy is never wanted again.
    const bool wanted = !terminating_ && wantsRunning(configuration);
    switch (status_.load()) {
        case NEVPNStatus::invalid:
        case NEVPNStatus::disconnected:
            // After a failed start, the completion's reconcile sees disconnected with the proxy
            // still wanted; startFailed_ returns here without a retry, which would otherwise loop.
            if (wanted && !startFailed_) return start();
            // Invalid when no configuration names this provider, disconnected when one does but
            // does not want it running.
            setStatus(configuration && configuration->providerBundleIdentifier == kProviderBundleIdentifier
                          ? NEVPNStatus::disconnected
                          : NEVPNStatus::invalid);
            // Stopped handlers run only from a down state. A terminate that arrives while
            // connected reaches this point through the stop completion's reconcile.
            if (terminating_) {
                for (auto& stopped : std::exchange(stoppedHandlers_, {}))
                    stopped();
            }
            return;
        case NEVPNStatus::connected:
        case NEVPNStatus::reasserting:
            // A reasserting proxy is stopped the same way as a connected one.
            if (!wanted) stop(stopReasonFor(configuration, terminating_));
            return;
        case NEVPNStatus::connecting:
        case NEVPNStatus::disconnecting:
            return;  // the pending completion looks again
    }
}

void ExtensionHost::start() {
    setStatus(NEVPNStatus::connecting);
    provider_->startProxy({}, [self = shared_from_this()](std::optional<NetworkError> error) {
        self->queue_->async([self, error = std::move(error)] {
            if (error) {
                self->log_.error("proxy start failed: %{public}s", error->localizedDescription);
                // Delivering stays off, because flows may only be handed over after a start
                // without error.
                self->driver_->stopDelivering();
                self->startFailed_ = true;
                self->setStatus(NEVPNStatus::disconnected);
            } else {
                self->driver_->startDelivering(self->provider_);
                self->setStatus(NEVPNStatus::connected);
            }
            // Picks up any configuration change or terminate that was skipped while the status was
            // connecting.
            self->reconcile();
        });
    });
}

void ExtensionHost::stop(NEProviderStopReason reason) {
    setStatus(NEVPNStatus::disconnecting);
    // The rules go first, so no new connection is redirected to a provider that is stopping.
    driver_->stopDelivering();
    provider_->stopProxy(static_cast<long>(reason), [self = shared_from_this()] {
        self->queue_->async([self] {
            self->setStatus(NEVPNStatus::disconnected);
            self->reconcile();
        });
    });
}

void ExtensionHost::setStatus(NEVPNStatus status) {
    // A repeated status is a no-op: it is neither logged nor published.
    if (status_.exchange(status) == status) return;
    log_.notice("proxy status %ld", static_cast<long>(status));
    (void)store_.publishStatus(status);
}

void setBeforeExitHook(std::function<void()> hook) {
    std::lock_guard lock(exitHookMutex);
    exitHook() = std::move(hook);
}

void exitOnTermination(std::shared_ptr<ExtensionHost> host) {
    exitOnTermination([host = std::move(host)](std::function<void()> stopped) { host->terminate(std::move(stopped)); });
}

void exitOnTermination(std::function<void(std::function<void()> stopped)> terminate) {
    // If no pipe can be made, no handlers are installed and the signals keep their default action.
    if (::pipe2(terminationPipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    std::thread([terminate = std::move(terminate)] {
        char byte = 0;
        // Blocks until the handler's byte arrives; a read interrupted by a signal is retried.
        while (::read(terminationPipe[0], &byte, 1) != 1) {
        }
        // Held by shared pointer, so a stopped callback that runs after the wait has given up
        // still finds its promise.
        auto stopped = std::make_shared<std::promise<void>>();
        terminate([stopped] { stopped->set_value(); });
        (void)stopped->get_future().wait_for(kTerminationLimit);
        std::function<void()> hook;
        {
            std::lock_guard lock(exitHookMutex);
            // The hook is copied under the lock and run outside it, so a hook that calls
            // setBeforeExitHook cannot deadlock.
            hook = exitHook();
        }
        if (hook) hook();
        // Without static destructors: other threads are still running.
        ::_exit(0);
    }).detach();
}

}  // namespace tervix::platform
