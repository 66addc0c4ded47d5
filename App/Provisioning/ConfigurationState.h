#pragma once

#include <string>

namespace tervix::app {

// The state the network-configuration managers publish: nothing running, an operation or a
// transition under way, running, or the last operation's failure.
struct ConfigurationState {
    enum class Kind { inactive, saving, active, error };
    Kind kind = Kind::inactive;
    std::string message;  // for `error` only

    static ConfigurationState inactive() { return {Kind::inactive, {}}; }
    static ConfigurationState saving() { return {Kind::saving, {}}; }
    static ConfigurationState active() { return {Kind::active, {}}; }
    static ConfigurationState error(std::string message) { return {Kind::error, std::move(message)}; }
    bool operator==(const ConfigurationState&) const = default;
};

}  // namespace tervix::app
