#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Extension/PolicyDecision.h"
#include "Platform/FileSystem/FileStamp.h"
#include "Platform/Log/Log.h"

namespace tervix {

// The blocked domains and process names of policy.json, reloaded when a newer file shows up.
// Only a file strictly newer than the one in force replaces its lists, so a slow reader of an
// older copy can never put stale lists back.
class PolicyStore {
public:
    // The state-folder copy first, then the application group's copy when there is a container.
    PolicyStore();
    PolicyStore(std::string statePolicyPath, std::optional<std::string> containerPolicyPath);
    PolicyStore(const PolicyStore&) = delete;
    PolicyStore& operator=(const PolicyStore&) = delete;

    static PolicyStore& shared();

    void reloadIfChanged();
    [[nodiscard]] PolicyDecision decide(std::string_view host, std::string_view process);

private:
    struct Candidate {
        const std::string* path;
        bool sharedFolder;  // read as the shared state folder's files are
    };
    enum class LoadResult { handled, untrusted };

    LoadResult load(const Candidate& candidate, const platform::fs::FileStamp& stamp);

    const std::string statePolicyPath_;
    const std::optional<std::string> containerPolicyPath_;
    platform::Logger logger_{"dev.tervix.setup.flowmonitor", "policy"};

    std::mutex lock_;            // guards the fields below
    std::int64_t loadedAt_ = 0;  // modification time, in nanoseconds, of the file in force
    std::vector<std::string> blockedDomains_;
    std::vector<std::string> blockedProcesses_;
    // The state-folder copy last refused as untrusted: it counts as missing until it changes.
    std::optional<platform::fs::FileStamp> untrustedStamp_;
};

}  // namespace tervix
