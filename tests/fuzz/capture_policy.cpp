// The shared state files the capture policy reads, from outside bytes: capture-policy.json,
// enroll-config.json and device-identity.json, cut at 0xFF 0x00. Whatever they say, a
// control-plane host is never intercepted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSandbox.h"
#include "Platform/Json/Json.h"
#include "Platform/Url/Url.h"
#include "ProxyExtension/Capture/CapturePolicy.h"

namespace {
namespace json = tervix::platform::json;

std::string controlPlaneHost(std::string_view file) {
    const auto object = json::parseObject(file);
    const auto apiUrl = object ? json::getString(*object, "api_url") : std::nullopt;
    const auto url = apiUrl ? tervix::platform::Url::parse(*apiUrl) : std::nullopt;
    return url ? url->host : "";
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const std::string folder = tervix::fuzz::sandbox() + "/state";
    const auto files = tervix::fuzz::pieces(data, size, 3);
    tervix::fuzz::writeFile(folder + "/capture-policy.json", files[0]);
    tervix::fuzz::writeFile(folder + "/enroll-config.json", files[1]);
    tervix::fuzz::writeFile(folder + "/device-identity.json", files[2]);

    tervix::CapturePolicy policy(folder);
    std::vector<std::string> hosts = policy.captureHosts();
    for (const auto& host : std::vector<std::string>(hosts))
        hosts.push_back("api." + host);
    hosts.insert(hosts.end(), {"api.openai.com", "claude.ai", "API.Anthropic.com", ""});
    for (const auto& host : hosts) {
        (void)policy.shouldIntercept(host, "curl");
        (void)policy.isCaptureHost(host);
    }
    (void)policy.suppressECH();

    for (const auto file : {files[1], files[2]}) {
        const std::string host = controlPlaneHost(file);
        if (host.empty()) continue;
        if (policy.shouldIntercept(host, "curl") || policy.isCaptureHost(host)) __builtin_trap();
    }
    return 0;
}
