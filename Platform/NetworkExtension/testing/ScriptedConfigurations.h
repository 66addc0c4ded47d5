/*
 * A test double of NEConfigurations: scripting calls set the state that the overridden calls then
 * serve, and inspection calls report what those calls did. One mutex guards every member, so
 * scripting and inspection may run on any thread while the code under test calls in.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/NetworkExtension/NEConfigurations.h"

namespace tervix::platform::testing {

// Preferences held in memory that a test scripts: the connection's status codes (any code,
// also ones the status file could not carry), and failures of the next loads, saves and starts.
class ScriptedConfigurations final : public NEConfigurations {
public:
    // Scripting; any thread.
    void addTransparentProxy(NETransparentProxyConfiguration configuration);
    // Sets the status and tells the observers on the main queue.
    void deliverStatus(std::int64_t status);
    // Changes what status() returns without telling any observer.
    void setStatus(std::int64_t status);
    // Each of these scripts an error with the given text for one kind of call until it is called
    // again; nullopt clears it.
    void failLoadAll(std::optional<std::string> description);
    void failReload(std::optional<std::string> description);
    void failSave(std::optional<std::string> description);
    void failStart(std::optional<std::string> description);
    void failFilterLoad(std::optional<std::string> description);
    void failFilterSave(std::optional<std::string> description);
    // Bypasses the save failure that saveContentFilter checks.
    void setContentFilter(NEFilterConfiguration configuration);

    // What happened.
    [[nodiscard]] std::vector<NETransparentProxyConfiguration> transparentProxies() const;
    [[nodiscard]] std::optional<NEFilterConfiguration> contentFilter() const;
    // Counts every startVPNTunnel call, including ones that return an error.
    [[nodiscard]] int startRequests() const;
    [[nodiscard]] int stopRequests() const;
    [[nodiscard]] std::size_t observerCount() const;
    // The highest observerCount ever reached.
    [[nodiscard]] std::size_t mostObservers() const;

    void loadAllTransparentProxies(
        const std::function<void(std::vector<NETransparentProxyConfiguration>, Error)>& completion) override;
    void loadTransparentProxy(NETransparentProxyConfiguration& configuration,
                              const std::function<void(Error)>& completion) override;
    void saveTransparentProxy(NETransparentProxyConfiguration& configuration,
                              const std::function<void(Error)>& completion) override;
    // One status serves every configuration; the argument is ignored.
    std::int64_t status(const NETransparentProxyConfiguration& configuration) override;
    Error startVPNTunnel(const NETransparentProxyConfiguration& configuration) override;
    void stopVPNTunnel(const NETransparentProxyConfiguration& configuration) override;
    ObserverToken addStatusObserver(const NETransparentProxyConfiguration& configuration,
                                    std::function<void(std::int64_t)> changed) override;
    void removeStatusObserver(ObserverToken token) override;
    void loadContentFilter(const std::function<void(NEFilterConfiguration, Error)>& completion) override;
    void saveContentFilter(const NEFilterConfiguration& configuration,
                           const std::function<void(Error)>& completion) override;

private:
    static Error errorFrom(const std::optional<std::string>& description);

    // Mutable so the const inspection calls can lock it.
    mutable std::mutex mutex_;
    std::vector<NETransparentProxyConfiguration> proxies_;
    std::optional<NEFilterConfiguration> filter_;
    std::int64_t status_ = 0;
    // nullopt means the matching call succeeds.
    std::optional<std::string> loadAllFailure_, reloadFailure_, saveFailure_, startFailure_;
    std::optional<std::string> filterLoadFailure_, filterSaveFailure_;
    int starts_ = 0;
    int stops_ = 0;
    std::map<ObserverToken, std::function<void(std::int64_t)>> observers_;
    // Starts at 1, so no token handed out is 0.
    ObserverToken nextToken_ = 1;
    std::size_t mostObservers_ = 0;
    // Shared by addTransparentProxy and saveTransparentProxy for configurations saved without an
    // identifier.
    int nextIdentifier_ = 1;
};

}  // namespace tervix::platform::testing
