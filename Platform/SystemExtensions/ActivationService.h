#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"
#include "Platform/Time/Clock.h"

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

struct ActivationServiceOptions {
    // From the connection to the end of its request line, however the bytes come.
    std::chrono::milliseconds requestTimeout{5000};
    // Connections of one uid served at once, until their requests end.
    std::size_t connectionsPerUid = 4;
    // Times the minutes of the log's limits.
    Clock* clock = &systemClock();
};

class ActivationService {
public:
    // Binds the service's socket in its folder; nothing, with `why`, when it cannot.
    [[nodiscard]] static std::unique_ptr<ActivationService> open(std::string& why,
                                                                 ActivationServiceOptions options = {});
    ActivationService(const ActivationService&) = delete;
    ActivationService& operator=(const ActivationService&) = delete;

    // Takes requests until stop(): only from root, this service's own user and the agent user,
    // as the kernel reports the peer, a few connections of each at once. Requests are read on
    // this thread, never on the threads the activations need, and a request not complete by its
    // deadline is dropped. A refusal is logged at most once a minute for each uid, with the count
    // of those not logged; a request only once its bundle has passed the checks, with its text
    // cut to a few hundred bytes, and a few a minute for each uid.
    void run();
    void stop();
    ~ActivationService();

private:
    struct State;
    ActivationService(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite, ActivationServiceOptions options);
    void admit(UniqueFd client);

    UniqueFd listener_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    ActivationServiceOptions options_;
    std::unique_ptr<State> state_;  // touched only by run()'s thread, but for the counts of uids
    std::atomic<bool> stopping_{false};
};

}  // namespace tervix::platform::sysext
