#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform {

// The connection status of a saved configuration, with the platform's codes.
enum class NEVPNStatus {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5
};

// A saved transparent-proxy configuration, as the setup application saves it.
struct TransparentProxyConfiguration {
    enum class Request { start, stop };

    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool enabled = false;
    Request request = Request::stop;
    bool operator==(const TransparentProxyConfiguration&) const = default;
};

// A saved content-filter configuration: the filter runs while it is enabled with socket
// filtering on.
struct ContentFilterConfiguration {
    std::string providerBundleIdentifier;
    bool enabled = false;
    bool filterSockets = false;
    bool operator==(const ContentFilterConfiguration&) const = default;
};

// The files that stand in for the system's store of network-extension configurations: one
// folder holding the transparent-proxy configuration ("transparent-proxy.json") and its
// connection status ("transparent-proxy-status.json"), and the content-filter configuration
// ("content-filter.json"), each replaced whole by its one writer.
//
//   transparent-proxy.json         {"providerBundleIdentifier": "...", "serverAddress": "...",
//                                   "enabled": true, "request": "start" | "stop"}, or a list of
//                                   such objects in creation order, of which the first runs
//   transparent-proxy-status.json  {"status": 0..5}
//   content-filter.json            {"providerBundleIdentifier": "...", "enabled": true,
//                                   "filterSockets": true}
class SavedConfigurationStore {
public:
    static constexpr const char* kConfigurationFile = "transparent-proxy.json";
    static constexpr const char* kStatusFile = "transparent-proxy-status.json";
    static constexpr const char* kContentFilterFile = "content-filter.json";

    // The folder on this host (below the sandbox root when one is set).
    [[nodiscard]] static std::string defaultDirectory();

    explicit SavedConfigurationStore(std::string directory = defaultDirectory());
    [[nodiscard]] const std::string& directory() const { return directory_; }

    // None when the file is missing, unreadable, not trusted or malformed.
    [[nodiscard]] std::optional<TransparentProxyConfiguration> loadTransparentProxy() const;
    [[nodiscard]] bool saveTransparentProxy(const TransparentProxyConfiguration& configuration) const;
    [[nodiscard]] bool removeTransparentProxy() const;

    [[nodiscard]] std::optional<ContentFilterConfiguration> loadContentFilter() const;
    [[nodiscard]] bool saveContentFilter(const ContentFilterConfiguration& configuration) const;

    [[nodiscard]] NEVPNStatus loadStatus() const;
    [[nodiscard]] bool publishStatus(NEVPNStatus status) const;

    // Makes the folder when it is missing; root gives it (also one of its own made earlier) to
    // the agent user, whose setup application saves the configurations. False when it is
    // missing or not trusted.
    [[nodiscard]] bool prepareDirectory() const;

    [[nodiscard]] std::string configurationPath() const;
    [[nodiscard]] std::string statusPath() const;
    [[nodiscard]] std::string contentFilterPath() const;

    // Change notification: `changed` runs on the watch's own thread after a configuration
    // (either kind) or the status file was replaced, written or removed, until the watch is
    // destroyed.
    class Watch {
    public:
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class SavedConfigurationStore;
        Watch() = default;
        void run(std::function<void(bool configuration, bool status)> changed) const;

        UniqueFd inotify_;
        UniqueFd wake_;
        std::thread thread_;
    };
    // The callback tells which of the two files changed.
    [[nodiscard]] std::unique_ptr<Watch> watch(std::function<void(bool configuration, bool status)> changed) const;

private:
    std::string directory_;
};

}  // namespace tervix::platform
