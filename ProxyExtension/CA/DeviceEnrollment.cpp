#include "ProxyExtension/CA/DeviceEnrollment.h"

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/TLS/EcKey.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Url/Url.h"
#include "ProxyExtension/CA/X509Certificate.h"
#include "ProxyExtension/CA/X509Request.h"
#include "ProxyExtension/Capture/CaptureUploaderDevice.h"

namespace tervix::DeviceEnrollment {
namespace json = platform::json;
namespace ssl = platform::ssl;

namespace {

struct Config {
    platform::Url apiUrl;
    std::string apiKey;
};

std::optional<Config> readConfig(const platform::fs::SharedFile& file) {
    if (!file.text) return std::nullopt;
    auto object = json::parseObject(*file.text);
    if (!object) return std::nullopt;
    auto url = json::getString(*object, "api_url");
    auto key = json::getString(*object, "api_key");
    if (!url || !key || key->empty()) return std::nullopt;
    // Only an absolute http or https URL with a host is a control plane.
    auto base = platform::Url::parse(*url);
    if (!base) return std::nullopt;
    return Config{std::move(*base), std::move(*key)};
}

json::Value requestBody(const std::string& csrPem) {
    json::Value body = json::Value::object();
    body["device"] = CaptureUploaderDevice::make(hardwareUUID());
    body["csr_pem"] = csrPem;
    return body;
}

std::optional<json::Value> postJSON(const platform::Url& url, const std::string& key, const json::Value& body,
                                    const platform::Logger& log, const Options& options) {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = url.text();
    request.headers = {{"Content-Type", "application/json"}, {"X-Tvx-Key", key}};
    request.body = json::dumpCompact(body);
    request.timeout = options.requestTimeout;
    request.deadline = options.wait;
    platform::HttpTransport& transport = options.transport ? *options.transport : platform::defaultHttpTransport();
    const auto reply = transport.send(request);
    switch (reply.outcome) {
        case platform::HttpOutcome::DeadlineExpired:
            return std::nullopt;
        case platform::HttpOutcome::TransportError:
            log.error("enroll POST error: %{public}s", reply.error);
            return std::nullopt;
        case platform::HttpOutcome::Completed:
            break;
    }
    if (reply.status == 200) {
        if (auto object = json::parseObject(reply.body)) return object;
    }
    log.error("enroll POST HTTP %{public}ld", reply.status);
    return std::nullopt;
}

void writeDeviceIdentity(const json::Value& reply, const Config& config, const platform::Logger& log) {
    auto token = json::getString(reply, "device_token");
    auto tenant = json::getString(reply, "tenant_slug");
    if (!token || !tenant) return;
    // Both go out as headers of every enrolled-device lookup: a CR, LF or NUL would add lines.
    if (!platform::isSafeHeaderValue(*token) || !platform::isSafeHeaderValue(*tenant)) {
        log.error("enroll reply's device_token or tenant_slug holds CR, LF or NUL — not written");
        return;
    }
    json::Value identity = json::Value::object();
    identity["device_token"] = *token;
    identity["tenant_slug"] = *tenant;
    identity["api_url"] = config.apiUrl.text();
    // Whole-file replace in the checked shared folder: readers never see half a file, and a
    // symlink planted at the target is replaced, not followed.
    (void)platform::fs::writeSharedFile(platform::paths::hostPath(kIdentityPath), json::dumpCompact(identity), 0644,
                                        log);
    log.notice("wrote device-identity.json");
}

}  // namespace

std::string hardwareUUID() {
    return platform::platformUUID().value_or("unknown");
}

std::optional<Enrolled> enroll(const platform::Logger& log) {
    return enroll(log, Options{});
}

std::optional<Enrolled> enroll(const platform::Logger& log, const Options& options) {
    const auto file = platform::fs::readSharedFile(platform::paths::hostPath(kConfigPath), log);
    auto config = readConfig(file);
    if (!config) {
        // An untrusted file has been logged with its reason; it must not read like a missing one.
        if (!file.ignored) log.notice("no enroll-config — self-signed CA (unmanaged)");
        return std::nullopt;
    }
    auto key = ssl::generateP256();
    if (!key) {
        log.error("enroll failed: %{public}s", ssl::lastError("key generation failed"));
        return std::nullopt;
    }
    auto csr = x509::certificateRequestPem(key.get(), "Tervix Device");
    if (!csr) {
        log.error("enroll failed: %{public}s", csr.error().description);
        return std::nullopt;
    }
    auto reply =
        postJSON(config->apiUrl.appendingPathComponent(kEnrollPath), config->apiKey, requestBody(*csr), log, options);
    if (!reply) return std::nullopt;

    auto intermediatePem = json::getString(*reply, "intermediate_pem");
    auto rootPem = json::getString(*reply, "root_cert_pem");
    if (!intermediatePem || !rootPem) return std::nullopt;
    auto intermediate = x509::certificateFromPem(*intermediatePem);
    auto root = x509::certificateFromPem(*rootPem);
    if (!intermediate || !root) {
        log.error("enroll failed: %{public}s", (!intermediate ? intermediate.error() : root.error()).description);
        return std::nullopt;
    }
    // An intermediate for another key could never sign a leaf this device can use.
    if (!x509::certificateMatchesKey(intermediate->get(), key.get())) {
        log.error("enroll failed: %{public}s", "intermediate does not match the request key");
        return std::nullopt;
    }
    log.notice("enrolled: device_id=%{public}s", json::getString(*reply, "device_id").value_or("?"));
    writeDeviceIdentity(*reply, *config, log);
    return Enrolled{std::move(key), std::move(*intermediate), std::move(*root)};
}

}  // namespace tervix::DeviceEnrollment
