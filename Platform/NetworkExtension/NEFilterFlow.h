#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/NetworkExtension/NWHostEndpoint.h"

namespace tervix::platform {

// A random (version 4) UUID; its text is the canonical upper-case 8-4-4-4-12 form.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    [[nodiscard]] static UUID random();
    [[nodiscard]] std::string uuidString() const;
    bool operator==(const UUID&) const = default;
    auto operator<=>(const UUID&) const = default;
};

struct UUIDHash {
    size_t operator()(const UUID& uuid) const noexcept;
};

// A flow the content filter is asked about. Flows that are not socket flows carry only their
// identifier.
class NEFilterFlow {
public:
    explicit NEFilterFlow(UUID identifier = UUID::random()) : identifier_(identifier) {}
    virtual ~NEFilterFlow() = default;
    NEFilterFlow(const NEFilterFlow&) = delete;
    NEFilterFlow& operator=(const NEFilterFlow&) = delete;

    [[nodiscard]] const UUID& identifier() const { return identifier_; }

private:
    const UUID identifier_;
};

// A socket flow: its remote end (when known), its socket protocol number and the attributes
// the system answers by key ("sourceAppAuditToken" as bytes, "sourceAppSigningIdentifier" as
// text). A key the flow does not hold is not answered. The attributes may be looked up only
// when first asked for: finding a socket's process is the dearest part of a new flow, and most
// flows are decided without it.
class NEFilterSocketFlow final : public NEFilterFlow {
public:
    using Attribute = std::variant<std::vector<std::uint8_t>, std::string>;
    using Attributes = std::map<std::string, Attribute, std::less<>>;

    NEFilterSocketFlow(std::optional<NWEndpoint> remoteEndpoint, int socketProtocol, Attributes attributes = {},
                       UUID identifier = UUID::random())
        : NEFilterFlow(identifier),
          remoteEndpoint_(std::move(remoteEndpoint)),
          socketProtocol_(socketProtocol),
          attributes_(std::move(attributes)) {
        std::call_once(resolved_, [] {});
    }
    NEFilterSocketFlow(std::optional<NWEndpoint> remoteEndpoint, int socketProtocol,
                       std::function<Attributes()> lookUpAttributes, UUID identifier = UUID::random())
        : NEFilterFlow(identifier),
          remoteEndpoint_(std::move(remoteEndpoint)),
          socketProtocol_(socketProtocol),
          lookUp_(std::move(lookUpAttributes)) {}

    [[nodiscard]] const NWEndpoint* remoteEndpoint() const { return remoteEndpoint_ ? &*remoteEndpoint_ : nullptr; }
    [[nodiscard]] int socketProtocol() const { return socketProtocol_; }
    [[nodiscard]] const Attribute* valueForKey(std::string_view key) const;

private:
    const std::optional<NWEndpoint> remoteEndpoint_;
    const int socketProtocol_;
    mutable std::once_flag resolved_;
    mutable std::function<Attributes()> lookUp_;
    mutable Attributes attributes_;  // complete once resolved_ is
};

}  // namespace tervix::platform
