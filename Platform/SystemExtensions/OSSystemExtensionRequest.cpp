/*
 * Routes an activation request either to the root-side service or to an activation in this
 * process. submitRequest picks the service when activatesThroughService says so. Otherwise it runs
 * sysext::activate on one serial queue shared by every in-process request, and a DelegatePeer
 * turns each activation event into a call on the request's delegate. Every delegate call goes
 * through deliver, which posts it through the poster of the run loop the request was made with,
 * not on the activation queue.
 */
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

#include "Platform/Bundle/Bundle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/SystemExtensions/Activation.h"
#include "Platform/SystemExtensions/ActivationService.h"

namespace tervix::platform {
namespace {

// A request worked off in this process: its answers go to its delegate, on the request's queue.
class DelegatePeer final : public sysext::ActivationPeer {
public:
    // Holds the request strongly, so it lives as long as the activation keeps this peer.
    explicit DelegatePeer(std::shared_ptr<OSSystemExtensionRequest> request) : request_(std::move(request)) {}

    void askReplacement(const OSSystemExtensionProperties& existing, const OSSystemExtensionProperties& replacement,
                        std::function<void(OSSystemExtensionReplacementAction)> answered) override {
        // `existing` and `replacement` are copied because the call runs later on the request's run
        // loop. If the delegate is gone by then, `answered` is not called.
        request_->deliver([existing, replacement, answered = std::move(answered)](
                              OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& request) {
            answered(delegate.actionForReplacingExtension(request, existing, replacement));
        });
    }
    void needsApproval() override {
        request_->deliver([](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& request) {
            delegate.requestNeedsUserApproval(request);
        });
    }
    void finished(long raw) override {
        request_->deliver([raw](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& request) {
            // The raw value is cast to the result type unchanged.
            delegate.didFinishWithResult(request, static_cast<OSSystemExtensionRequestResult>(raw));
        });
    }
    void failed(const SystemExtensionError& error) override {
        request_->deliver([error](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& request) {
            delegate.didFailWithError(request, error);
        });
    }

private:
    std::shared_ptr<OSSystemExtensionRequest> request_;
};

}  // namespace

std::shared_ptr<OSSystemExtensionRequest> OSSystemExtensionRequest::activationRequest(std::string identifier,
                                                                                      RunLoop& queue) {
    // The request keeps only the queue's poster, which deliver uses for every answer.
    return std::make_shared<OSSystemExtensionRequest>(std::move(identifier), queue.poster());
}

void OSSystemExtensionRequest::deliver(
    std::function<void(OSSystemExtensionRequestDelegate&, const OSSystemExtensionRequest&)> answer) {
    // The delegate is captured weakly when deliver is called, so one set later is not seen. `self`
    // keeps the request alive until the posted call runs, and an answer for an expired delegate is
    // dropped.
    post_([weak = delegate_, answer = std::move(answer), self = shared_from_this()] {
        if (auto delegate = weak.lock()) answer(*delegate, *self);
    });
}

OSSystemExtensionManager& OSSystemExtensionManager::sharedManager() {
    // A function-local static: one manager for the process, made on first use.
    static OSSystemExtensionManager manager;
    return manager;
}

void OSSystemExtensionManager::submitRequest(std::shared_ptr<OSSystemExtensionRequest> request) {
    // Only root writes the store: anyone else's request is the activation service's to work.
    if (sysext::activatesThroughService())
        return sysext::requestThroughService(std::move(request), bundle::bundlePath());
    // Made on the first in-process request and shared by all later ones, so their activations run
    // one after another.
    static const auto queue = DispatchQueue::serial("dev.tervix.sysext");
    // The identifier is read before `request` is moved into the peer.
    const std::string identifier = request->identifier();
    sysext::activate(std::make_shared<DelegatePeer>(std::move(request)), identifier, bundle::bundlePath(), queue);
}

}  // namespace tervix::platform
