#pragma once

#include <optional>
#include <string>

namespace tervix::platform {

// A host name (or address text) and a port, both as text, as flows report their ends.
struct NWHostEndpoint {
    std::string hostname;
    std::string port;
    bool operator==(const NWHostEndpoint&) const = default;
};

// A flow's end: a host endpoint, or some other kind of endpoint the proxy cannot use.
class NWEndpoint {
public:
    NWEndpoint() = default;                                      // not a host endpoint
    NWEndpoint(NWHostEndpoint host) : host_(std::move(host)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] const NWHostEndpoint* host() const { return host_ ? &*host_ : nullptr; }
    bool operator==(const NWEndpoint&) const = default;

private:
    std::optional<NWHostEndpoint> host_;
};

}  // namespace tervix::platform
