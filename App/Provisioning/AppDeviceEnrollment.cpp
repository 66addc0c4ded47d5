/*
 * Enrols the device without a user. enrollIfNeeded returns at once if the identity file exists;
 * otherwise it reads the managed API URL and key. It then has openssl make a P-256 key and
 * certificate request in a private temporary folder, and posts the request with host details to
 * the enrolment endpoint. A reply holding a device token and tenant slug is checked for
 * header-safe values and written to the shared identity file. Options supply the transport, time
 * limits and host name, and every failing step logs and returns false.
 */
#include "App/Provisioning/AppDeviceEnrollment.h"

#include "App/Provisioning/ManagedConfigBridge.h"

#include <utility>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Host/Host.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CurrentProcess.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"

namespace tervix::app::AppDeviceEnrollment {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

// A reply holds a token and two certificates: a few kilobytes.
constexpr size_t kMaxReplyBytes = size_t{1} << 20;

const platform::Logger& enrollLog() {
    static const platform::Logger log("dev.tervix.setup", "enroll");
    return log;
}

// The request's files live in a folder of our own, not under a guessable name in the shared
// temporary folder, where another user could plant a link or a prepared request.
std::optional<std::string> makeCSR(const std::string& commonName, const Options& options) {
    const auto folder = fs::makePrivateDirectory(platform::host::temporaryDirectory(), "tvx-enroll-");
    if (!folder) return std::nullopt;
    const std::string stem = paths::join(*folder, "tvx-enroll-" + std::to_string(platform::currentProcessID()));
    const std::string keyPath = stem + ".key";
    const std::string csrPath = stem + ".csr";
    // The subject goes through subjectFor so a host name holding "/" or "+" cannot add fields.
    // -nodes leaves the key unencrypted, and it is removed with the folder below.
    const auto run =
        platform::tools::runTool(platform::tools::programFor(platform::tools::kOpenssl),
                                 {"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", keyPath, "-out", csrPath, "-utf8", "-subj", subjectFor(commonName)},
                                 options.toolTimeout);
    // Stays empty when openssl did not start, timed out or exited non-zero, or when its output is
    // unreadable or not UTF-8.
    std::optional<std::string> pem;
    if (run.started && !run.timedOut && run.exitStatus == 0) {
        // Links::refuse keeps a link placed at the request's name from being followed when the PEM
        // is read back.
        pem = fs::readFile(csrPath, fs::Links::refuse);
        if (pem && !platform::text::isValidUtf8(*pem)) pem.reset();
    }
    // The private key never outlives the call.
    fs::removeTree(*folder);
    return pem;
}

std::string hardwareUUID() {
    // A missing platform UUID sends the literal "unknown" instead of failing the enrolment.
    return platform::platformUUID().value_or("unknown");
}

std::optional<json::Value> postJSON(const platform::Url& url, const std::string& key, const json::Value& body,
                                    const Options& options) {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = url.text();
    request.headers = {{"Content-Type", "application/json"}, {"X-Tvx-Key", key}};
    request.body = json::dumpCompact(body);
    request.timeout = options.requestTimeout;
    // A reply later than this is dropped with the aborted transfer.
    request.deadline = options.wait;
    request.maxBodyBytes = kMaxReplyBytes;
    platform::HttpTransport& transport =
        options.transport != nullptr ? *options.transport : platform::defaultHttpTransport();
    const auto reply = transport.send(request);
    // Only a transport error is logged here; an expired deadline returns nothing quietly.
    switch (reply.outcome) {
        case platform::HttpOutcome::DeadlineExpired:
            return std::nullopt;
        case platform::HttpOutcome::TransportError:
            enrollLog().error("enroll POST error: %{public}s", reply.error);
            return std::nullopt;
        case platform::HttpOutcome::Completed:
            break;
    }
    // Success needs both status 200 and a body that parses as a JSON object. Any other status, or
    // a 200 with another body, logs the status and gives nothing.
    if (reply.status == 200) {
        if (auto object = json::parseObject(reply.body)) return object;
    }
    enrollLog().error("enroll POST HTTP %{public}ld", reply.status);
    return std::nullopt;
}

}  // namespace

std::string subjectFor(const std::string& commonName) {
    // Example: "a/b+c" becomes "/CN=a\/b\+c", so openssl reads one common name.
    std::string subject = "/CN=";
    for (const char c : commonName) {
        if (c == '\\' || c == '/' || c == '+') subject += '\\';
        subject += c;
    }
    return subject;
}

bool identityExists() {
    return fs::exists(paths::hostPath(kIdentityPath));
}

bool enrollIfNeeded(const Options& options) {
    const platform::Logger& log = enrollLog();
    if (identityExists()) {
        log.notice("device-identity.json already present — skip enroll");
        return true;
    }
    const auto config = ManagedConfigBridge::readEnrollConfig(log);
    if (!config) {
        log.notice("no enroll-config (api_url/api_key) — cannot enroll headless");
        return false;
    }
    // An empty name, whether given in options or the computer's own, becomes "Mac", so the common
    // name is never empty.
    std::string hostName = options.localizedName.value_or(platform::host::localizedName());
    if (hostName.empty()) hostName = "Mac";

    const auto csr = makeCSR(hostName, options);
    if (!csr) {
        log.error("openssl CSR generation failed");
        return false;
    }
    // Host facts nest under "device" beside the PEM request, and the OS name is always "macOS".
    json::Value device = json::Value::object();
    device["hardware_uuid"] = hardwareUUID();
    device["hostname"] = hostName;
    device["os"] = "macOS";
    device["os_version"] = platform::host::osVersionString();
    json::Value body = json::Value::object();
    body["device"] = std::move(device);
    body["csr_pem"] = *csr;

    const auto reply = postJSON(config->apiUrl.appendingPathComponent(kEnrollPath), config->apiKey, body, options);
    // A failed post leaves both empty. The check below then rejects a missing reply, token or
    // tenant, or an empty token, while an empty tenant slug passes.
    const auto token = reply ? json::getString(*reply, "device_token") : std::nullopt;
    const auto tenant = reply ? json::getString(*reply, "tenant_slug") : std::nullopt;
    if (!token || token->empty() || !tenant) {
        log.error("enroll POST returned no device_token");
        return false;
    }
    // Both go out as headers of every enrolled-device lookup: a CR, LF or NUL would add lines.
    if (!platform::isSafeHeaderValue(*token) || !platform::isSafeHeaderValue(*tenant)) {
        log.error("enroll POST returned a device_token or tenant_slug holding CR, LF or NUL");
        return false;
    }
    json::Value identity = json::Value::object();
    identity["device_token"] = *token;
    identity["tenant_slug"] = *tenant;
    // The configured API URL is stored beside the token as its text form.
    identity["api_url"] = config->apiUrl.text();
    // Written whole into the checked shared folder, as the proxy's enrolment writes it: readers
    // never see half a file and a link planted at the name is replaced, not followed.
    if (!fs::writeSharedFile(paths::hostPath(kIdentityPath), json::dumpCompact(identity), 0644, log)) {
        log.error("write device-identity.json failed: %{public}s", "the shared state folder is missing or not trusted");
        return false;
    }
    // device_id is read only for this log line; a reply without it still succeeds and logs "?".
    log.notice("wrote device-identity.json (headless enroll): device=%{public}s",
               json::getString(*reply, "device_id").value_or("?"));
    return true;
}

}  // namespace tervix::app::AppDeviceEnrollment
