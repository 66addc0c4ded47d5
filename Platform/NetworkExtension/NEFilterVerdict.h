#pragma once

#include <cstddef>
#include <vector>

namespace tervix::platform {

// The answer to a new flow: let it pass, drop it, or hand its first bytes to the provider.
struct NEFilterNewFlowVerdict {
    enum class Kind { allow, drop, filterData };
    Kind kind = Kind::allow;
    bool filterInbound = false;
    size_t peekInboundBytes = 0;
    bool filterOutbound = false;
    size_t peekOutboundBytes = 0;

    [[nodiscard]] static NEFilterNewFlowVerdict allowVerdict() { return {}; }
    [[nodiscard]] static NEFilterNewFlowVerdict dropVerdict() { return {Kind::drop}; }
    [[nodiscard]] static NEFilterNewFlowVerdict filterDataVerdict(bool filterInbound, size_t peekInboundBytes,
                                                                  bool filterOutbound, size_t peekOutboundBytes) {
        return {Kind::filterData, filterInbound, peekInboundBytes, filterOutbound, peekOutboundBytes};
    }
    bool operator==(const NEFilterNewFlowVerdict&) const = default;
};

// The answer to a flow's data: let the flow pass from here on, or drop it.
struct NEFilterDataVerdict {
    enum class Kind { allow, drop };
    Kind kind = Kind::allow;

    [[nodiscard]] static NEFilterDataVerdict allowVerdict() { return {}; }
    [[nodiscard]] static NEFilterDataVerdict dropVerdict() { return {Kind::drop}; }
    bool operator==(const NEFilterDataVerdict&) const = default;
};

// Which flows the filter sees. No rule is modelled: every flow takes the default action.
struct NEFilterSettings {
    enum class DefaultAction { allow, drop, filterData };
    struct Rule {};
    std::vector<Rule> rules;
    DefaultAction defaultAction = DefaultAction::filterData;
};

}  // namespace tervix::platform
