#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/FileStamp.h"
#include "Platform/Log/Log.h"

namespace tervix {

// Which flows the proxy decrypts, from the shared capture-policy.json. The control plane's
// own hosts are never intercepted.
class CapturePolicy {
public:
    // `stateDirectory` holds capture-policy.json, enroll-config.json and device-identity.json.
    explicit CapturePolicy(std::string stateDirectory);
    CapturePolicy();

    [[nodiscard]] bool shouldIntercept(std::string_view host, std::string_view process);
    [[nodiscard]] bool suppressECH();
    [[nodiscard]] std::vector<std::string> captureHosts();
    [[nodiscard]] bool isCaptureHost(std::string_view host);

    // Host cover rule: an entry covers a host equal to it or ending in "." + entry.
    [[nodiscard]] static bool covers(std::string_view entry, std::string_view host, bool ignoreCase = false);

private:
    void reloadIfChanged();
    void reloadPolicy();
    void applyControlPlaneHosts();
    [[nodiscard]] std::set<std::string> controlPlaneHosts() const;
    [[nodiscard]] bool isControlPlane(std::string_view host) const;

    const platform::Logger log_{"dev.tervix.setup.proxymonitor", "policy"};
    const std::string policyPath_;
    const std::string enrollConfigPath_;
    const std::string deviceIdentityPath_;

    // Stands for the serial "dev.tervix.capture-policy" queue: every query runs under it.
    std::mutex queue_;
    std::optional<platform::fs::FileStamp> cachedStamp_;
    std::optional<platform::fs::FileStamp> enrollStamp_;
    std::optional<platform::fs::FileStamp> identityStamp_;
    std::vector<std::string> fileHosts_;  // as the file lists them, before control-plane hosts are removed
    std::vector<std::string> cachedHosts_;
    std::vector<std::string> cachedProcs_;
    bool cachedEnabled_ = false;
    bool cachedSuppressECH_ = false;
    std::set<std::string> cachedControlHosts_;
};

}  // namespace tervix
