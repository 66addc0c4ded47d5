#include "Platform/NetworkExtension/NEConfigurations.h"

#include <map>
#include <mutex>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/FilterHost.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::platform {
namespace {

const Logger& configurationsLog() {
    static const Logger shared("dev.tervix.setup", "networkextension");
    return shared;
}

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<NEConfigurations>& sharedSlot() {
    static std::shared_ptr<NEConfigurations> slot;
    return slot;
}

NEConfigurationError unwritable(const std::string& path) {
    return {"The configuration could not be saved: " + path + " is not writable."};
}

struct Entry {
    NETransparentProxyConfiguration configuration;
    bool start = false;
};

Entry entryFrom(const json::Value& object) {
    Entry entry;
    auto& configuration = entry.configuration;
    configuration.identifier = json::getString(object, "identifier").value_or("");
    const auto provider = json::getString(object, "providerBundleIdentifier");
    const auto server = json::getString(object, "serverAddress");
    if (provider || server) configuration.protocolConfiguration = {provider.value_or(""), server.value_or("")};
    configuration.localizedDescription = json::getString(object, "localizedDescription").value_or("");
    configuration.isEnabled = json::getBool(object, "enabled").value_or(false);
    configuration.isOnDemandEnabled = json::getBool(object, "onDemandEnabled").value_or(false);
    if (const auto* rules = json::getArray(object, "onDemandRules")) {
        for (const auto& rule : *rules)
            configuration.onDemandRules.push_back(json::dumpCompactPlain(rule));
    }
    entry.start = json::getString(object, "request").value_or("") == "start";
    return entry;
}

json::Value objectFrom(const Entry& entry) {
    const auto& configuration = entry.configuration;
    json::Value object = json::Value::object();
    object["identifier"] = configuration.identifier;
    if (configuration.protocolConfiguration) {
        object["providerBundleIdentifier"] = configuration.protocolConfiguration->providerBundleIdentifier;
        object["serverAddress"] = configuration.protocolConfiguration->serverAddress;
    }
    object["localizedDescription"] = configuration.localizedDescription;
    object["enabled"] = configuration.isEnabled;
    object["onDemandEnabled"] = configuration.isOnDemandEnabled;
    json::Value rules = json::Value::array();
    for (const auto& rule : configuration.onDemandRules) {
        if (auto parsed = json::parse(rule)) rules.push_back(std::move(*parsed));
    }
    object["onDemandRules"] = std::move(rules);
    object["request"] = entry.start ? "start" : "stop";
    return object;
}

class SavedConfigurations final : public NEConfigurations, public std::enable_shared_from_this<SavedConfigurations> {
public:
    explicit SavedConfigurations(std::string directory) : store_(std::move(directory)) {}

    void loadAllTransparentProxies(
        const std::function<void(std::vector<NETransparentProxyConfiguration>, Error)>& completion) override {
        std::vector<NETransparentProxyConfiguration> list;
        for (auto& entry : readList())
            list.push_back(std::move(entry.configuration));
        completion(std::move(list), std::nullopt);
    }

    void loadTransparentProxy(NETransparentProxyConfiguration& configuration,
                              const std::function<void(Error)>& completion) override {
        const std::lock_guard lock(mutex_);
        for (auto& entry : readList()) {
            if (!configuration.identifier.empty() && entry.configuration.identifier == configuration.identifier) {
                configuration = std::move(entry.configuration);
                completion(std::nullopt);
                return;
            }
        }
        completion(NEConfigurationError{"The configuration was removed from the preferences."});
    }

    void saveTransparentProxy(NETransparentProxyConfiguration& configuration,
                              const std::function<void(Error)>& completion) override {
        if (!configuration.protocolConfiguration) {
            completion(NEConfigurationError{"The configuration has no protocol."});
            return;
        }
        const std::lock_guard lock(mutex_);
        auto list = readList();
        auto saved = configuration;
        if (saved.identifier.empty()) saved.identifier = newIdentifier(list);
        bool replaced = false;
        for (auto& entry : list) {
            if (entry.configuration.identifier != saved.identifier) continue;
            entry.configuration = saved;
            entry.start = entry.start && saved.isEnabled;
            replaced = true;
        }
        if (!replaced) list.push_back({saved, false});
        if (!writeList(list)) {
            completion(unwritable(store_.configurationPath()));
            return;
        }
        configuration = std::move(saved);
        completion(std::nullopt);
    }

    std::int64_t status(const NETransparentProxyConfiguration& configuration) override {
        if (!isRunnable(configuration)) return static_cast<std::int64_t>(NEVPNStatus::invalid);
        return static_cast<std::int64_t>(store_.loadStatus());
    }

    Error startVPNTunnel(const NETransparentProxyConfiguration& configuration) override {
        const std::lock_guard lock(mutex_);
        auto list = readList();
        for (auto& entry : list) {
            if (configuration.identifier.empty() || entry.configuration.identifier != configuration.identifier)
                continue;
            if (!entry.configuration.isEnabled) return NEConfigurationError{"The configuration is disabled."};
            entry.start = true;
            if (!writeList(list)) return unwritable(store_.configurationPath());
            return std::nullopt;
        }
        return NEConfigurationError{"The configuration has not been saved."};
    }

    void stopVPNTunnel(const NETransparentProxyConfiguration& configuration) override {
        const std::lock_guard lock(mutex_);
        auto list = readList();
        bool found = false;
        for (auto& entry : list) {
            if (entry.configuration.identifier != configuration.identifier) continue;
            entry.start = false;
            found = true;
        }
        // Nothing to stop leaves the store alone: a list that could not be read is never
        // replaced by an empty one.
        if (!found) return;
        // The caller hears nothing back, so a stop that could not be asked for is logged here.
        if (!writeList(list))
            configurationsLog().error("stopVPNTunnel failed: %{public}s",
                                      unwritable(store_.configurationPath()).localizedDescription);
    }

    ObserverToken addStatusObserver(const NETransparentProxyConfiguration& configuration,
                                    std::function<void(std::int64_t)> changed) override {
        const std::lock_guard lock(observersMutex_);
        const ObserverToken token = nextToken_++;
        observers_.emplace(token, Observer{configuration, std::move(changed)});
        if (!watch_) {
            // The status file is shared with every process following this tunnel.
            watch_ = store_.watch([weak = weak_from_this(), post = RunLoop::main().poster()](bool, bool status) {
                if (status)
                    post([weak] {
                        if (auto self = weak.lock()) self->deliverStatus();
                    });
            });
        }
        return token;
    }

    void removeStatusObserver(ObserverToken token) override {
        const std::lock_guard lock(observersMutex_);
        observers_.erase(token);
    }

    void loadContentFilter(const std::function<void(NEFilterConfiguration, Error)>& completion) override {
        NEFilterConfiguration configuration;
        const auto file = fs::readSharedFile(contentFilterPath(), configurationsLog());
        const auto object = file.text ? json::parseObject(*file.text) : std::nullopt;
        if (object) {
            const auto sockets = json::getBool(*object, "filterSockets");
            const auto packets = json::getBool(*object, "filterPackets");
            if (sockets || packets)
                configuration.providerConfiguration = {sockets.value_or(false), packets.value_or(false)};
            configuration.localizedDescription = json::getString(*object, "localizedDescription").value_or("");
            configuration.isEnabled = json::getBool(*object, "enabled").value_or(false);
        }
        completion(std::move(configuration), std::nullopt);
    }

    void saveContentFilter(const NEFilterConfiguration& configuration,
                           const std::function<void(Error)>& completion) override {
        json::Value object = json::Value::object();
        // The application carries one filter extension, so its configuration names that one.
        object["providerBundleIdentifier"] = FilterHost::kProviderBundleIdentifier;
        if (configuration.providerConfiguration) {
            object["filterSockets"] = configuration.providerConfiguration->filterSockets;
            object["filterPackets"] = configuration.providerConfiguration->filterPackets;
        }
        object["localizedDescription"] = configuration.localizedDescription;
        object["enabled"] = configuration.isEnabled;
        if (!fs::writeSharedFile(contentFilterPath(), json::dumpCompact(object), 0644, configurationsLog())) {
            completion(unwritable(contentFilterPath()));
            return;
        }
        completion(std::nullopt);
    }

private:
    struct Observer {
        NETransparentProxyConfiguration configuration;
        std::function<void(std::int64_t)> changed;
    };

    [[nodiscard]] std::string contentFilterPath() const { return store_.contentFilterPath(); }

    // The host runs the first configuration only; the others have no connection.
    bool isRunnable(const NETransparentProxyConfiguration& configuration) const {
        const auto list = readList();
        return !list.empty() && !configuration.identifier.empty() &&
               list.front().configuration.identifier == configuration.identifier;
    }

    void deliverStatus() {
        std::vector<Observer> observers;
        {
            const std::lock_guard lock(observersMutex_);
            for (const auto& [token, observer] : observers_)
                observers.push_back(observer);
        }
        for (const auto& observer : observers)
            observer.changed(status(observer.configuration));
    }

    std::vector<Entry> readList() const {
        std::vector<Entry> list;
        const auto file = fs::readSharedFile(store_.configurationPath(), configurationsLog());
        const auto value = file.text ? json::parse(*file.text) : std::nullopt;
        if (!value) return list;
        if (value->is_object()) {
            // Written by hand or by device management: one configuration without an identifier.
            auto entry = entryFrom(*value);
            if (entry.configuration.identifier.empty()) entry.configuration.identifier.assign(1, '1');
            list.push_back(std::move(entry));
        } else if (value->is_array()) {
            for (const auto& object : *value) {
                if (object.is_object()) list.push_back(entryFrom(object));
            }
        }
        return list;
    }

    bool writeList(const std::vector<Entry>& list) const {
        json::Value array = json::Value::array();
        for (const auto& entry : list)
            array.push_back(objectFrom(entry));
        return fs::writeSharedFile(store_.configurationPath(), json::dumpCompact(array), 0644, configurationsLog());
    }

    static std::string newIdentifier(const std::vector<Entry>& list) {
        std::size_t highest = 0;
        for (const auto& entry : list) {
            try {
                highest = std::max(highest, static_cast<std::size_t>(std::stoull(entry.configuration.identifier)));
            } catch (...) {
            }
        }
        return std::to_string(highest + 1);
    }

    const SavedConfigurationStore store_;
    std::mutex mutex_;
    std::mutex observersMutex_;
    std::map<ObserverToken, Observer> observers_;
    ObserverToken nextToken_ = 1;
    std::unique_ptr<SavedConfigurationStore::Watch> watch_;
};

}  // namespace

std::shared_ptr<NEConfigurations> NEConfigurations::shared() {
    const std::lock_guard lock(sharedMutex());
    auto& slot = sharedSlot();
    if (!slot) slot = makeSavedConfigurations();
    return slot;
}

void NEConfigurations::setSharedForTesting(std::shared_ptr<NEConfigurations> configurations) {
    const std::lock_guard lock(sharedMutex());
    sharedSlot() = std::move(configurations);
}

std::shared_ptr<NEConfigurations> makeSavedConfigurations(std::string directory) {
    return std::make_shared<SavedConfigurations>(std::move(directory));
}

}  // namespace tervix::platform
