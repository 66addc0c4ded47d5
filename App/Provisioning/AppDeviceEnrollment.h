#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tervix::platform {
class HttpTransport;
}  // namespace tervix::platform

// Enrols a managed device with the control plane without a user and without the proxy
// extension: a throw-away certificate request made by the openssl tool, posted with the
// managed API key, and the returned device token written to device-identity.json.
namespace tervix::app::AppDeviceEnrollment {

inline constexpr const char* kConfigPath = "/private/tmp/dev.tervix.setup/enroll-config.json";
inline constexpr const char* kIdentityPath = "/private/tmp/dev.tervix.setup/device-identity.json";
inline constexpr const char* kEnrollPath = "api/tervix/v1/endpoint/enroll/";

// What an enrolment waits for and with; the defaults are the real ones.
struct Options {
    platform::HttpTransport* transport = nullptr;  // none: the process's transport
    std::chrono::milliseconds requestTimeout{20000};
    std::chrono::milliseconds wait{25000};
    // The openssl child is killed past this bound and the request counts as failed.
    std::chrono::milliseconds toolTimeout{60000};
    std::optional<std::string> localizedName;  // none: the computer's own
};

// Whether device-identity.json exists: the device is enrolled.
[[nodiscard]] bool identityExists();

// True when device-identity.json already existed or has just been written. Blocks for the
// child process and the HTTP exchange; every failure is logged once and gives false.
[[nodiscard]] bool enrollIfNeeded(const Options& options = {});

// "/CN=" and `commonName` as openssl's -subj reads it: "\", "/" and "+" escaped, so the
// subject is exactly one common name whatever the name holds.
[[nodiscard]] std::string subjectFor(const std::string& commonName);

}  // namespace tervix::app::AppDeviceEnrollment
