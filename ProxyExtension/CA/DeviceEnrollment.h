#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Log/Log.h"
#include "Platform/TLS/OpenSsl.h"

namespace tervix {

// Enrols a managed device with the control plane: a fresh P-256 key, a certificate request
// for it, and in return an intermediate CA for that key, the tenant root and the device's
// credentials (written to device-identity.json).
namespace DeviceEnrollment {

struct Enrolled {
    platform::ssl::PKey intermediateKey;
    platform::ssl::Cert intermediateCert;
    platform::ssl::Cert rootCert;
};

struct Options {
    platform::HttpTransport* transport = nullptr;  // none: the platform HTTP client
    std::chrono::milliseconds requestTimeout{20000};
    std::chrono::milliseconds wait{25000};
};

inline constexpr const char* kConfigPath = "/private/tmp/dev.tervix.setup/enroll-config.json";
inline constexpr const char* kIdentityPath = "/private/tmp/dev.tervix.setup/device-identity.json";
inline constexpr const char* kEnrollPath = "api/tervix/v1/endpoint/enroll/";

// Never fails loudly: every failure is logged through `log` and yields nothing.
[[nodiscard]] std::optional<Enrolled> enroll(const platform::Logger& log);
[[nodiscard]] std::optional<Enrolled> enroll(const platform::Logger& log, const Options& options);

// The platform UUID, "unknown" when it cannot be read.
[[nodiscard]] std::string hardwareUUID();

}  // namespace DeviceEnrollment
}  // namespace tervix
