#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform {

// One extension of each kind runs per machine, and on Linux the machine an extension's rules
// live in is its network namespace: the nftables table, the policy route and the packet queues
// are the namespace's, and so is the status it publishes. A second instance would take them
// over and, once it stopped, remove what the first still relies on.
//
// The claim is a lock on a file of this user's (root's) for the kind and the namespace, in a
// folder only its owner can enter, held for the life of the process: the kernel lets it go
// however the process ends. A cleanup run (a guardian's, or the activation service's after a
// boot-out) removes rules only when no instance holds the claim, and holds off an instance that
// starts meanwhile, so it never removes rules that a running instance installed.
class ExtensionInstance {
public:
    enum class Cleanup { removed, failed, leftToRunningInstance };

    // How long an instance that ended may take to let its claim go.
    static constexpr std::chrono::milliseconds kEndingWait{2000};
    // How long a start or a cleanup waits for another cleanup's removal.
    static constexpr std::chrono::milliseconds kCleanupWait{10000};

    // Claims `kind` (the extension's bundle identifier) for this process in its network
    // namespace; none, with `why`, when another instance holds it or the claim cannot be made.
    [[nodiscard]] static std::optional<ExtensionInstance> claim(std::string_view kind, std::string& why);

    // Runs `removeRules` when no instance of `kind` runs in this network namespace (one that
    // has just ended is given kEndingWait to be gone), with any start held off until it
    // returns; a running instance's rules are left alone.
    [[nodiscard]] static Cleanup cleanUp(std::string_view kind, const std::function<bool()>& removeRules);

    // The folder of the claims (below the sandbox root when one is set).
    [[nodiscard]] static std::string folder();

private:
    explicit ExtensionInstance(UniqueFd lock) : lock_(std::move(lock)) {}
    UniqueFd lock_;
};

}  // namespace tervix::platform
