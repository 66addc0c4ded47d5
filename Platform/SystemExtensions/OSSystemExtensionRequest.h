#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform {

enum class OSSystemExtensionReplacementAction { cancel, replace };

// The raw result of a finished request; values beyond the two named ones may arrive.
enum class OSSystemExtensionRequestResult : long { completed = 0, willCompleteAfterReboot = 1 };

struct OSSystemExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion;
    std::string bundleVersion;
};

struct SystemExtensionError {
    int code = 0;
    std::string localizedDescription;
};

class OSSystemExtensionRequest;

// Answers of a request, delivered on the request's queue.
class OSSystemExtensionRequestDelegate {
public:
    virtual ~OSSystemExtensionRequestDelegate() = default;
    virtual OSSystemExtensionReplacementAction actionForReplacingExtension(
        const OSSystemExtensionRequest& request, const OSSystemExtensionProperties& existing,
        const OSSystemExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const OSSystemExtensionRequest& request) = 0;
    virtual void didFinishWithResult(const OSSystemExtensionRequest& request,
                                     OSSystemExtensionRequestResult result) = 0;
    virtual void didFailWithError(const OSSystemExtensionRequest& request, const SystemExtensionError& error) = 0;
};

// A request to activate the extension with one bundle identifier from the requesting
// application's own bundle. The delegate is held weakly: answers for a delegate that is gone
// are dropped.
class OSSystemExtensionRequest : public std::enable_shared_from_this<OSSystemExtensionRequest> {
public:
    [[nodiscard]] static std::shared_ptr<OSSystemExtensionRequest> activationRequest(std::string identifier,
                                                                                     RunLoop& queue);

    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    void setDelegate(std::weak_ptr<OSSystemExtensionRequestDelegate> delegate) { delegate_ = std::move(delegate); }

    // Runs `answer` with the delegate on the request's queue, when both still exist.
    void deliver(std::function<void(OSSystemExtensionRequestDelegate&, const OSSystemExtensionRequest&)> answer);

    OSSystemExtensionRequest(std::string identifier, std::function<void(RunLoop::Work)> post)
        : identifier_(std::move(identifier)), post_(std::move(post)) {}

private:
    std::string identifier_;
    std::function<void(RunLoop::Work)> post_;
    std::weak_ptr<OSSystemExtensionRequestDelegate> delegate_;
};

// Takes activation requests and works them off one at a time, away from the caller's thread:
// root's in this process, every other user's in root's activation service.
class OSSystemExtensionManager {
public:
    [[nodiscard]] static OSSystemExtensionManager& sharedManager();
    void submitRequest(std::shared_ptr<OSSystemExtensionRequest> request);
};

}  // namespace tervix::platform

namespace tervix::platform::sysext::testing {

// How the next request for a bundle identifier ends once it may proceed.
enum class Outcome { install, waitForRestart, rawResult };

// Chooses the next outcome for `identifier` (consumed by one request); `raw` is the result
// delivered with Outcome::rawResult.
void setNextOutcome(const std::string& identifier, Outcome outcome, long raw = 0);
void clearOutcomes();

}  // namespace tervix::platform::sysext::testing
