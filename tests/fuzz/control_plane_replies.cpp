// Control-plane answers from outside bytes: the same body answers the agent-configuration
// lookup of an enrolled device and the enrolment request of a managed one. The replies come
// from a scripted transport; nothing leaves the process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSandbox.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "ProxyExtension/CA/DeviceEnrollment.h"
#include "Shared/DeviceIdentity.h"

namespace {
constexpr std::string_view kIdentity =
    R"({"device_token":"tok-fuzz","tenant_slug":"acme","api_url":"https://cp.example.com"})";
constexpr std::string_view kEnrollConfig = R"({"api_url":"https://cp.example.com","api_key":"key-fuzz"})";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    namespace paths = tervix::platform::paths;
    const std::string body(reinterpret_cast<const char*>(data), size);
    // Enrolment may write device-identity.json: each run starts from the same files.
    tervix::fuzz::writeFile(paths::hostPath(std::string(tervix::DeviceIdentity::kIdentityFile)), kIdentity);
    tervix::fuzz::writeFile(paths::hostPath(tervix::DeviceEnrollment::kConfigPath), kEnrollConfig);

    tervix::platform::FakeHttpTransport transport;
    transport.push({.status = 200, .body = body});
    const auto resolved = tervix::DeviceIdentity::resolve("claude", std::chrono::milliseconds(1000),
                                                          std::chrono::milliseconds(5000), transport);
    // An answer without an upload key configures nothing.
    if (resolved && resolved->uploadKey.empty()) __builtin_trap();

    static const tervix::platform::Logger log("dev.tervix.setup.proxymonitor", "enroll");
    transport.push({.status = 200, .body = body});
    (void)tervix::DeviceEnrollment::enroll(log, {.transport = &transport});
    return 0;
}
