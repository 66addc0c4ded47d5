#pragma once

#include <memory>
#include <string>

#include "Platform/SystemExtensions/OSSystemExtensionRequest.h"

namespace tervix::platform {
namespace tools {
class ScopedToolOverride;
}

namespace sysext::testing {

// Drives the system-extension stand-in from a test in its sandbox: points the listing tool at
// the real stand-in program through a wrapper that counts its runs and carries the sandbox
// root, chooses how the next request for an extension ends, and approves like the user.
class SystemExtensionsTestDriver {
public:
    // `standIn`: the built systemextensionsctl; `sandboxRoot` and `workDirectory` (for the
    // wrapper and its count) as the test's sandbox has them.
    SystemExtensionsTestDriver(std::string standIn, std::string sandboxRoot, std::string workDirectory);
    ~SystemExtensionsTestDriver();
    SystemExtensionsTestDriver(const SystemExtensionsTestDriver&) = delete;
    SystemExtensionsTestDriver& operator=(const SystemExtensionsTestDriver&) = delete;

    void nextOutcome(const std::string& identifier, Outcome outcome, long raw = 0);
    // Runs of the listing tool so far.
    [[nodiscard]] int listingRuns() const;
    // Gives the approval through the tool, as the user would; false when it failed.
    [[nodiscard]] bool approve(const std::string& identifier) const;
    // Makes the listing tool missing.
    void removeTool();

private:
    std::string standIn_;
    std::string root_;
    std::string wrapper_;
    std::string counter_;
    std::unique_ptr<tools::ScopedToolOverride> override_;
};

}  // namespace sysext::testing
}  // namespace tervix::platform
