/*
 * An in-memory NEConfigurations for tests: scripting calls seed saved transparent proxies, a
 * content filter, a status code and failure descriptions, and the overridden calls serve that
 * state under one mutex. Completions run synchronously on the caller's thread after the lock is
 * released. A scripted failure stays set until it is cleared with nullopt, so it affects every
 * later call of its kind, not only the next one. Status changes reach observers only through
 * deliverStatus, which posts to the main run loop, and start and stop requests are counted for
 * inspection.
 */
#include "Platform/NetworkExtension/testing/ScriptedConfigurations.h"

#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform::testing {

// A description becomes an error carrying that text; no description means success.
NEConfigurations::Error ScriptedConfigurations::errorFrom(const std::optional<std::string>& description) {
    if (!description) return std::nullopt;
    return NEConfigurationError{*description};
}

void ScriptedConfigurations::addTransparentProxy(NETransparentProxyConfiguration configuration) {
    const std::lock_guard lock(mutex_);
    // An empty identifier gets the next counter value as a decimal string, shared with
    // saveTransparentProxy, so the first unnamed configuration is "1".
    if (configuration.identifier.empty()) configuration.identifier = std::to_string(nextIdentifier_++);
    proxies_.push_back(std::move(configuration));
}

void ScriptedConfigurations::setStatus(std::int64_t status) {
    const std::lock_guard lock(mutex_);
    status_ = status;
}

// The status is stored first, so an observer that reads status() when its post runs sees the new
// value.
void ScriptedConfigurations::deliverStatus(std::int64_t status) {
    setStatus(status);
    // Observers are copied under the lock and posted outside it; one removed after the copy still
    // receives this status, and one added after it does not.
    std::vector<std::function<void(std::int64_t)>> observers;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [token, observer] : observers_)
            observers.push_back(observer);
    }
    for (auto& observer : observers)
        RunLoop::main().post([observer, status] { observer(status); });
}

// Each fail* call replaces its failure until the next call; nullopt makes that kind of call
// succeed again.
void ScriptedConfigurations::failLoadAll(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    loadAllFailure_ = std::move(description);
}
void ScriptedConfigurations::failReload(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    reloadFailure_ = std::move(description);
}
void ScriptedConfigurations::failSave(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    saveFailure_ = std::move(description);
}
void ScriptedConfigurations::failStart(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    startFailure_ = std::move(description);
}
void ScriptedConfigurations::failFilterLoad(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    filterLoadFailure_ = std::move(description);
}
void ScriptedConfigurations::failFilterSave(std::optional<std::string> description) {
    const std::lock_guard lock(mutex_);
    filterSaveFailure_ = std::move(description);
}
void ScriptedConfigurations::setContentFilter(NEFilterConfiguration configuration) {
    const std::lock_guard lock(mutex_);
    filter_ = std::move(configuration);
}

// Returns a copy, so later saves do not change what the test holds.
std::vector<NETransparentProxyConfiguration> ScriptedConfigurations::transparentProxies() const {
    const std::lock_guard lock(mutex_);
    return proxies_;
}
std::optional<NEFilterConfiguration> ScriptedConfigurations::contentFilter() const {
    const std::lock_guard lock(mutex_);
    return filter_;
}
int ScriptedConfigurations::startRequests() const {
    const std::lock_guard lock(mutex_);
    return starts_;
}
int ScriptedConfigurations::stopRequests() const {
    const std::lock_guard lock(mutex_);
    return stops_;
}
std::size_t ScriptedConfigurations::observerCount() const {
    const std::lock_guard lock(mutex_);
    return observers_.size();
}
// Kept by addStatusObserver and never lowered by removals.
std::size_t ScriptedConfigurations::mostObservers() const {
    const std::lock_guard lock(mutex_);
    return mostObservers_;
}

void ScriptedConfigurations::loadAllTransparentProxies(
    const std::function<void(std::vector<NETransparentProxyConfiguration>, Error)>& completion) {
    std::vector<NETransparentProxyConfiguration> list;
    Error error;
    {
        const std::lock_guard lock(mutex_);
        error = errorFrom(loadAllFailure_);
        // On a scripted failure the completion gets an empty list.
        if (!error) list = proxies_;
    }
    completion(std::move(list), error);
}

void ScriptedConfigurations::loadTransparentProxy(NETransparentProxyConfiguration& configuration,
                                                  const std::function<void(Error)>& completion) {
    Error error;
    {
        const std::lock_guard lock(mutex_);
        error = errorFrom(reloadFailure_);
        if (!error) {
            // The error starts as "removed" and is cleared by any saved entry with the same
            // identifier, which also overwrites the caller's configuration; with duplicate
            // identifiers the last match wins.
            error = NEConfigurationError{"The configuration was removed from the preferences."};
            for (const auto& saved : proxies_) {
                if (saved.identifier != configuration.identifier) continue;
                configuration = saved;
                error.reset();
            }
        }
    }
    completion(error);
}

void ScriptedConfigurations::saveTransparentProxy(NETransparentProxyConfiguration& configuration,
                                                  const std::function<void(Error)>& completion) {
    Error error;
    {
        const std::lock_guard lock(mutex_);
        // The scripted failure is checked before the missing protocol, so it wins when both apply.
        error = errorFrom(saveFailure_);
        if (!error && !configuration.protocolConfiguration)
            error = NEConfigurationError{"The configuration has no protocol."};
        if (!error) {
            // The new identifier is written back into the caller's configuration before it is
            // stored.
            if (configuration.identifier.empty()) configuration.identifier = std::to_string(nextIdentifier_++);
            bool replaced = false;
            // Every saved entry with this identifier is replaced; with none, the configuration is
            // appended.
            for (auto& saved : proxies_) {
                if (saved.identifier != configuration.identifier) continue;
                saved = configuration;
                replaced = true;
            }
            if (!replaced) proxies_.push_back(configuration);
        }
    }
    completion(error);
}

std::int64_t ScriptedConfigurations::status(const NETransparentProxyConfiguration& /*configuration*/) {
    const std::lock_guard lock(mutex_);
    return status_;
}

// Every call counts as a request, even one that then fails; the first saved entry with the
// identifier decides, and the status is not changed.
NEConfigurations::Error ScriptedConfigurations::startVPNTunnel(const NETransparentProxyConfiguration& configuration) {
    const std::lock_guard lock(mutex_);
    ++starts_;
    if (auto error = errorFrom(startFailure_)) return error;
    for (const auto& saved : proxies_) {
        if (saved.identifier != configuration.identifier) continue;
        if (!saved.isEnabled) return NEConfigurationError{"The configuration is disabled."};
        return std::nullopt;
    }
    return NEConfigurationError{"The configuration has not been saved."};
}

// Only counts the request; the status stays as scripted.
void ScriptedConfigurations::stopVPNTunnel(const NETransparentProxyConfiguration& /*configuration*/) {
    const std::lock_guard lock(mutex_);
    ++stops_;
}

NEConfigurations::ObserverToken ScriptedConfigurations::addStatusObserver(
    const NETransparentProxyConfiguration& /*configuration*/, std::function<void(std::int64_t)> changed) {
    const std::lock_guard lock(mutex_);
    // Tokens start at 1 and are never reused; the configuration is ignored, so every observer
    // hears every delivered status.
    const ObserverToken token = nextToken_++;
    observers_.emplace(token, std::move(changed));
    mostObservers_ = std::max(mostObservers_, observers_.size());
    return token;
}

void ScriptedConfigurations::removeStatusObserver(ObserverToken token) {
    const std::lock_guard lock(mutex_);
    // An unknown or already removed token changes nothing.
    observers_.erase(token);
}

void ScriptedConfigurations::loadContentFilter(const std::function<void(NEFilterConfiguration, Error)>& completion) {
    NEFilterConfiguration configuration;
    Error error;
    {
        const std::lock_guard lock(mutex_);
        error = errorFrom(filterLoadFailure_);
        // With no filter set and no failure, the completion gets a default-constructed
        // configuration and no error.
        if (!error && filter_) configuration = *filter_;
    }
    completion(std::move(configuration), error);
}

void ScriptedConfigurations::saveContentFilter(const NEFilterConfiguration& configuration,
                                               const std::function<void(Error)>& completion) {
    Error error;
    {
        const std::lock_guard lock(mutex_);
        error = errorFrom(filterSaveFailure_);
        // Replaces any earlier filter with a copy.
        if (!error) filter_ = configuration;
    }
    completion(error);
}

}  // namespace tervix::platform::testing
