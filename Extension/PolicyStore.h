#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

    // What the lists in force can block: any domain; a flow by its address alone, before a name
    // is known (an entry an address's text can match: digits and dots, or one with a colon);
    // any process.
    struct Blocks {
        bool domains = false;
        bool addresses = false;
        bool processes = false;
    };

    void reloadIfChanged();
    [[nodiscard]] Blocks blocks();
    [[nodiscard]] PolicyDecision decide(std::string_view host, std::string_view process);
    // The same, with the process name asked for only when a process entry has to be tested.
    [[nodiscard]] PolicyDecision decide(std::string_view host, const std::function<std::string()>& process);

    // Runs after a policy file was read and before its lists are published.
    void setAfterReadForTesting(std::function<void()> hook);

private:
    // The lists of one file, never changed once published, so a decision reads them without
    // the lock and without a copy.
    struct Lists {
        std::vector<std::string> blockedDomains;  // in file order
        // Each domain entry and its first place in the file: a host is matched by looking up
        // itself and each name after one of its dots, at the same cost for any list length.
        std::unordered_map<std::string, size_t> domainPlaces;
        std::vector<std::string> blockedProcesses;  // as written
        std::vector<std::string> lowerProcesses;    // the same, lower-cased
        bool namesAddresses = false;
    };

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
    std::shared_ptr<const Lists> lists_ = std::make_shared<const Lists>();
    std::function<void()> afterRead_;
    // The state-folder copy last refused as untrusted: it counts as missing until it changes.
    std::optional<platform::fs::FileStamp> untrustedStamp_;
};

}  // namespace tervix
