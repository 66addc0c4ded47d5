#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace tervix::platform {
class DispatchQueue;
}

// The system's side of one activation request: finds the extension in the application bundle,
// asks before replacing a running build, waits for the user's approval, copies the bundle into
// the store and runs its program. Needs to write the root-owned store: runs as root (or as the
// test user in a sandbox), in the requesting process or in the activation service.
namespace tervix::platform::sysext {

// Who hears how one activation goes: the requesting process's delegate, or a client of the
// activation service. Called on the activation's queue.
class ActivationPeer {
public:
    virtual ~ActivationPeer() = default;
    // Whether `replacement` may replace the running `existing`; `answered` may run on any thread.
    virtual void askReplacement(const OSSystemExtensionProperties& existing,
                                const OSSystemExtensionProperties& replacement,
                                std::function<void(OSSystemExtensionReplacementAction)> answered) = 0;
    // The extension was found in the bundle and the bundle passed every check.
    virtual void accepted() {}
    virtual void needsApproval() = 0;
    virtual void finished(long raw) = 0;
    virtual void failed(const SystemExtensionError& error) = 0;
};

// Starts activating the extension `identifier` carried by the application bundle at `bundle`,
// working on `queue`; every answer reaches `peer`.
void activate(std::shared_ptr<ActivationPeer> peer, const std::string& identifier, const std::string& bundle,
              const std::shared_ptr<DispatchQueue>& queue);

}  // namespace tervix::platform::sysext
