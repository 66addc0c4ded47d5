#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

// The root-side activation service: the agent user's setup application cannot write the
// root-owned extension store, so its activation requests go to this service, which runs as root
// under root's service supervisor and does the system's part of the request for it.
//
// One request a connection, in lines of JSON: the client sends its bundle identifier and
// application bundle, the service answers with the events of the request (a replacement
// question, which the client answers, the user's approval being needed) and ends with its
// result or its failure.
namespace tervix::platform::sysext {

// The service's label in root's supervisor.
inline constexpr std::string_view kActivationServiceLabel = "dev.tervix.sysextd";

// Root's folder of the service's socket (below the sandbox root when one is set), where no
// other user can make the socket first.
[[nodiscard]] std::string activationServiceDirectory();
[[nodiscard]] std::string activationServiceSocket();

// Makes the service's folder, mode 0755, or tightens one of this user's; false, with `why`,
// when it belongs to another user or is not a folder.
[[nodiscard]] bool prepareActivationServiceDirectory(std::string& why);

// Whether this process's requests go to the service: every process but root's, unless a
// sandbox's store is the test user's own to write.
[[nodiscard]] bool activatesThroughService();

// Sends `request` for the extension in the application bundle at `bundle` to the service and
// hands its answers to the request's delegate. Returns at once.
void requestThroughService(std::shared_ptr<OSSystemExtensionRequest> request, const std::string& bundle);

class ActivationService {
public:
    // Binds the service's socket in its folder; nothing, with `why`, when it cannot.
    [[nodiscard]] static std::unique_ptr<ActivationService> open(std::string& why);
    ActivationService(const ActivationService&) = delete;
    ActivationService& operator=(const ActivationService&) = delete;

    // Takes requests until stop(): only from root, this service's own user and the agent user,
    // as the kernel reports the peer.
    void run();
    void stop();

private:
    ActivationService(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite);
    void serve(UniqueFd client) const;

    UniqueFd listener_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> stopping_{false};
};

}  // namespace tervix::platform::sysext
