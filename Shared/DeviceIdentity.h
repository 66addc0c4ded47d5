#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpTransport.h"

// Control-plane credentials of an enrolled device: its enrolment state from the shared
// state folder, and the agent configuration the control plane holds for one process.
namespace tervix::DeviceIdentity {

struct Resolved {
    std::string apiUrl;
    std::string uploadKey;
    std::string agentSlug;
    std::string agentType;

    bool operator==(const Resolved&) const = default;
};

inline constexpr std::string_view kIdentityFile = "/private/tmp/dev.tervix.setup/device-identity.json";
inline constexpr std::string_view kAgentConfigPath = "api/tervix/v1/endpoint/agent-config/";
inline constexpr std::chrono::milliseconds kRequestTimeout{12000};
inline constexpr std::chrono::milliseconds kWaitBound{15000};

// True when the identity file is trusted, parses as an object and holds a non-empty
// "device_token". No network.
[[nodiscard]] bool isEnrolled();

// The agent configuration for `process`, or nothing. Blocks for at most kWaitBound; never
// retries, never logs.
[[nodiscard]] std::optional<Resolved> resolve(std::string_view process);

// The same with explicit limits: `requestTimeout` for a quiet request, `waitBound` for the
// whole call, after which the request is aborted.
[[nodiscard]] std::optional<Resolved> resolve(std::string_view process, std::chrono::milliseconds requestTimeout,
                                              std::chrono::milliseconds waitBound,
                                              platform::HttpTransport& transport = platform::defaultHttpTransport());

}  // namespace tervix::DeviceIdentity
