#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"
#include "PolicyDaemon/Config.h"

namespace tervix::policydaemon {

// Keeps ~/.tervix/policy.json, policy-etag.json and guard-effective.json, and the shared capture
// policy, in step with the control plane through one long poll at a time.
class PolicyRunner final {
public:
    static constexpr int waitSeconds = 300;
    static constexpr std::chrono::milliseconds pollInterval{60000};
    static constexpr std::chrono::milliseconds noProfilePause{30000};
    // Least time from the start of one long poll to the start of the next. A server that holds
    // the poll is past it long before it answers; one that answers at once (a 304, or a 200
    // that cannot be used or stored) would otherwise be asked again as fast as it answers.
    static constexpr std::chrono::milliseconds minimumPollSpacing{3000};
    // The client waits past the hold it asks for, so a held poll ends with the server's answer.
    static constexpr std::chrono::milliseconds pollIdleTimeout{330000};
    static constexpr std::chrono::milliseconds requestDeadline{360000};
    static constexpr std::chrono::milliseconds effectiveTimeout{30000};
    // Either answer: far above any tenant's policy, and the whole body is parsed in memory.
    static constexpr size_t maxBodyBytes = size_t{8} << 20;
    static constexpr std::chrono::milliseconds ioregTimeout{10000};
    static constexpr std::string_view kCapturePolicyFile = "/private/tmp/dev.tervix.setup/capture-policy.json";

    explicit PolicyRunner(platform::HttpTransport& transport = platform::defaultHttpTransport(),
                          platform::Clock& clock = platform::systemClock());

    // The endless loop.
    void run();
    // One pass of it: resolve the profile, then poll (or pause when there is none).
    void runPass();

    void pollOnce(const TervixConfig::Profile& profile);
    [[nodiscard]] std::optional<std::string> loadEtag() const;
    // Stores a changed policy; its tag and "policy updated" follow only once the policy is on
    // disk, so a policy that could not be written is fetched again by the next poll.
    void handleUpdated(std::string_view body, const TervixConfig::Profile& profile);
    void fetchEffective(const TervixConfig::Profile& profile);
    void applyCaptureFromLocalPolicy();
    bool atomicWrite(std::string_view data, const std::string& path);

    // The machine's platform UUID from the registry tool; kept once read, tried again while empty.
    [[nodiscard]] static std::string hardwareUUID();
    static void resetHardwareUUIDForTesting();

    [[nodiscard]] const std::string& policyPath() const { return policyPath_; }
    [[nodiscard]] const std::string& etagPath() const { return etagPath_; }
    [[nodiscard]] const std::string& effectivePath() const { return effectivePath_; }

private:
    // One GET and its activity entry.
    platform::HttpResponse send(platform::HttpRequest request);
    // Sleeps what is left of minimumPollSpacing since `started`.
    void keepPollsApart(platform::TimePoint started);

    const platform::Logger logger_{"dev.tervix.setup", "policy-daemon"};
    platform::HttpTransport& transport_;
    platform::Clock& clock_;
    const std::string policyPath_;
    const std::string etagPath_;
    const std::string effectivePath_;
    std::optional<std::string> lastProfileName_;
};

}  // namespace tervix::policydaemon
