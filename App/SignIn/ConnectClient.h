#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tervix::platform {
class Clock;
class HttpTransport;
}  // namespace tervix::platform

// The control plane's connect API: the tenant's agents and the hook keys minted for them.
// Every call blocks its caller and never fails visibly: a failure gives an empty answer.
namespace tervix::app {

struct RemoteAgent {
    std::string slug;
    std::string name;
    std::string agentType;

    bool operator==(const RemoteAgent&) const = default;
};

// What the calls wait for and with; the defaults are the real ones.
struct ConnectOptions {
    std::chrono::milliseconds requestTimeout{15000};
    std::chrono::milliseconds deadline{20000};
    std::chrono::milliseconds retryPause{1000};
    platform::HttpTransport* transport = nullptr;  // none: the process's transport
    platform::Clock* clock = nullptr;              // none: the system clock
};

// Up to three attempts; only listAgents logs (to the setup log), never any part of the key.
[[nodiscard]] std::vector<RemoteAgent> listAgents(const std::string& apiUrl, const std::string& apiKey,
                                                  const ConnectOptions& options = {});
// The new agent's slug, "" on failure.
[[nodiscard]] std::string createAgent(const std::string& apiUrl, const std::string& apiKey, const std::string& name,
                                      const std::string& agentType, const ConnectOptions& options = {});
// The minted key, "" on failure; a slug that is not one plain path segment gives "", and so
// does a key holding CR, LF or NUL, which could never be sent as a header.
[[nodiscard]] std::string mintHookKey(const std::string& apiUrl, const std::string& apiKey,
                                      const std::string& agentSlug, const std::string& label,
                                      const std::string& toolProfile, const ConnectOptions& options = {});

// The agents of a list answer: a bare array of objects, else an object's "agents", else its
// "results"; objects without a non-empty string slug are skipped.
[[nodiscard]] std::vector<RemoteAgent> parseAgents(const std::string& body);

}  // namespace tervix::app
