#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Platform/Json/Json.h"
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

// One HTTP exchange: either a transport error text or a status with its body.
struct HttpReply {
    std::optional<std::string> transportError;
    long status = 0;
    std::string body;
};

struct PostRequest {
    std::string url;
    std::map<std::string, std::string> headers;
    std::string body;
    std::chrono::milliseconds requestTimeout;
    std::chrono::milliseconds wait;
};

// Sends one POST and returns within `wait`; nothing when the wait ran out.
using Transport = std::function<std::optional<HttpReply>(const PostRequest&)>;

struct Options {
    Transport transport;  // none: the platform HTTP client
    std::chrono::milliseconds requestTimeout{20000};
    std::chrono::milliseconds wait{25000};
};

inline constexpr const char* kConfigPath = "/private/tmp/dev.tervix.setup/enroll-config.json";
inline constexpr const char* kIdentityPath = "/private/tmp/dev.tervix.setup/device-identity.json";
inline constexpr const char* kEnrollPath = "api/tervix/v1/endpoint/enroll/";

// Never fails loudly: every failure is logged through `log` and yields nothing.
[[nodiscard]] std::optional<Enrolled> enroll(const platform::Logger& log);
[[nodiscard]] std::optional<Enrolled> enroll(const platform::Logger& log, const Options& options);

// The HTTP client used when Options names no transport.
[[nodiscard]] const Transport& platformTransport();

// The platform UUID, "unknown" when it cannot be read.
[[nodiscard]] std::string hardwareUUID();

}  // namespace DeviceEnrollment
}  // namespace tervix
