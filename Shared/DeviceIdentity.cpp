#include "Shared/DeviceIdentity.h"

#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Url/Url.h"

namespace tervix::DeviceIdentity {
namespace {

namespace json = platform::json;

// The agent configuration is a handful of short strings.
constexpr size_t kMaxAnswerBytes = size_t{1} << 20;

// The file lies under a folder every user can write to: a planted copy would hand the
// device token to a stranger, so only a trusted file counts.
std::optional<json::Value> readIdentity() {
    static const platform::Logger log("dev.tervix.setup", "device-identity");
    const auto file = platform::fs::readSharedFile(platform::paths::hostPath(kIdentityFile), log);
    if (!file.text) return std::nullopt;
    return json::parseObject(*file.text);
}

std::string nonEmptyString(const json::Value& object, std::string_view key) {
    return json::getString(object, key).value_or("");
}

std::optional<Resolved> readAnswer(const platform::HttpResponse& response, const std::string& fileApiUrl) {
    if (!response.completed() || response.status != 200 || response.body.empty()) return std::nullopt;
    const auto answer = json::parseObject(response.body);
    if (!answer) return std::nullopt;
    Resolved resolved;
    resolved.uploadKey = nonEmptyString(*answer, "upload_api_key");
    // The key goes out as a header: one holding CR, LF or NUL would add lines of its own.
    if (resolved.uploadKey.empty() || !platform::isSafeHeaderValue(resolved.uploadKey)) return std::nullopt;
    // An "api_url" given as text is taken even when empty.
    resolved.apiUrl = json::getString(*answer, "api_url").value_or(fileApiUrl);
    resolved.agentSlug = nonEmptyString(*answer, "agent_slug");
    resolved.agentType = nonEmptyString(*answer, "agent_type");
    return resolved;
}

}  // namespace

bool isEnrolled() {
    const auto identity = readIdentity();
    return identity && !nonEmptyString(*identity, "device_token").empty();
}

std::optional<Resolved> resolve(std::string_view process) {
    return resolve(process, kRequestTimeout, kWaitBound);
}

std::optional<Resolved> resolve(std::string_view process, std::chrono::milliseconds requestTimeout,
                                std::chrono::milliseconds waitBound, platform::HttpTransport& transport) {
    const auto identity = readIdentity();
    if (!identity) return std::nullopt;
    const std::string token = nonEmptyString(*identity, "device_token");
    const std::string tenant = nonEmptyString(*identity, "tenant_slug");
    const std::string apiUrl = nonEmptyString(*identity, "api_url");
    const auto base = platform::Url::parse(apiUrl);
    if (token.empty() || tenant.empty() || !base) return std::nullopt;

    platform::HttpRequest request;
    request.method = platform::HttpMethod::Get;
    request.url = base->appendingPathComponent(kAgentConfigPath).settingQueryItem("process", process).text();
    request.headers = {{"X-Tvx-Device", token}, {"X-Tvx-Tenant", tenant}};
    request.timeout = requestTimeout;
    request.deadline = waitBound;
    request.maxBodyBytes = kMaxAnswerBytes;
    return readAnswer(transport.send(request), apiUrl);
}

}  // namespace tervix::DeviceIdentity
