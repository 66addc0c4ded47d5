/*
 * HTTP client for the connect agents API. It lists a tenant's agents with retries, creates an
 * agent, and mints a hook key for one agent. Every request goes through send, which adds the
 * X-Tvx-Key header, the timeout, the deadline and a body cap, and uses the transport from options
 * or else the default one. Failures come back as an empty list or an empty string, never as
 * errors. parseAgents accepts either a bare array or an object holding "agents" or "results".
 */
#include "App/SignIn/ConnectClient.h"

#include <optional>

#include "App/Common/AppLogs.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Trim.h"
#include "Platform/Time/Clock.h"
#include "Platform/Url/Url.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::string_view kAgentsPath = "/api/v1/connect/agents/";
constexpr int kAttempts = 3;
// Far above a tenant's list of agents; an answer past it fails the attempt.
constexpr size_t kMaxAnswerBytes = size_t{4} << 20;

// The base URL trimmed of blanks and tabs with `path` appended; nothing when that is no
// http(s) URL with a host.
std::optional<std::string> connectUrl(const std::string& apiUrl, std::string_view path) {
    std::string url(platform::text::trimmed(apiUrl));
    url += path;
    if (!platform::url::isValid(url)) return std::nullopt;
    return url;
}

HttpResponse send(HttpMethod method, const std::string& url, const std::string& apiKey, std::string body,
                  const ConnectOptions& options) {
    HttpRequest request;
    request.method = method;
    request.url = url;
    request.headers.emplace_back("X-Tvx-Key", apiKey);
    // Only POST declares a JSON body. GET requests are sent with an empty body.
    if (method == HttpMethod::Post) request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
    request.timeout = options.requestTimeout;
    request.deadline = options.deadline;
    request.maxBodyBytes = kMaxAnswerBytes;
    platform::HttpTransport& transport =
        options.transport != nullptr ? *options.transport : platform::defaultHttpTransport();
    return transport.send(request);
}

// A string member of a JSON object body, whatever the status; "" otherwise.
std::string stringMember(const HttpResponse& response, std::string_view key) {
    // A transport failure gives "" just like a body without the member, so callers see a single
    // empty result for both.
    if (!response.completed()) return "";
    const auto object = json::parseObject(response.body);
    if (!object) return "";
    return json::getString(*object, key).value_or("");
}

bool isArrayOfObjects(const json::Value& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
        if (!item.is_object()) return false;
    }
    return true;
}

}  // namespace

std::vector<RemoteAgent> parseAgents(const std::string& body) {
    std::vector<RemoteAgent> agents;
    const auto parsed = json::parse(body);
    if (!parsed) return agents;
    const json::Value* list = nullptr;
    // A top-level array of objects is taken as the list. Otherwise "agents" is tried before
    // "results", and the first member that is an array of objects is used.
    if (isArrayOfObjects(*parsed)) {
        list = &*parsed;
    } else if (parsed->is_object()) {
        for (const std::string_view key : {"agents", "results"}) {
            const json::Value* member = json::getArray(*parsed, key);
            if (member != nullptr && isArrayOfObjects(*member)) {
                list = member;
                break;
            }
        }
    }
    if (list == nullptr) return agents;
    for (const auto& item : *list) {
        auto slug = json::getString(item, "slug");
        // Entries without a non-empty string slug are dropped. The name falls back to the slug and
        // the type to "mcp", so {"slug":"a"} gives slug "a", name "a", type "mcp".
        if (!slug || slug->empty()) continue;
        std::string name = json::getString(item, "name").value_or(*slug);
        std::string type = json::getString(item, "agent_type").value_or("mcp");
        agents.push_back({std::move(*slug), std::move(name), std::move(type)});
    }
    return agents;
}

std::vector<RemoteAgent> listAgents(const std::string& apiUrl, const std::string& apiKey,
                                    const ConnectOptions& options) {
    const auto url = connectUrl(apiUrl, kAgentsPath);
    if (!url) {
        debugLog("listAgents: bad url base=" + platform::url::loggable(platform::text::trimmed(apiUrl)));
        return {};
    }
    platform::Clock& clock = options.clock != nullptr ? *options.clock : platform::systemClock();
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        debugLog("listAgents: attempt " + std::to_string(attempt) + "/3 GET " + platform::url::loggable(*url));
        const HttpResponse response = send(HttpMethod::Get, *url, apiKey, "", options);
        // status stays 0 for a response that did not complete, so that case falls through to a
        // retry.
        int status = 0;
        std::vector<RemoteAgent> agents;
        if (response.completed()) {
            status = response.status;
            debugLog("listAgents: status=" + std::to_string(status) + " bytes=" + std::to_string(response.body.size()));
            if (status == 200 && !response.body.empty()) {
                agents = parseAgents(response.body);
                debugLog("listAgents: parsed " + std::to_string(agents.size()) + " agents");
            }
        } else if (response.outcome == platform::HttpOutcome::TransportError) {
            debugLog("listAgents: URLSession error " + response.error);
        }
        // A 200 ends the loop even when the body is empty or does not parse, and returns an empty
        // list without retrying.
        if (status == 200) return agents;
        // Any 4xx aborts at once. 5xx, other codes and transport failures are retried, up to three
        // attempts in all.
        if (status >= 400 && status <= 499) {
            debugLog("listAgents: hard failure " + std::to_string(status) + ", aborting retries");
            return {};
        }
        // The pause comes only between attempts, never after the last one.
        if (attempt < kAttempts) {
            debugLog("listAgents: retrying in 1s (status=" + std::to_string(status) + ")");
            clock.sleepFor(options.retryPause);
        }
    }
    return {};
}

std::string createAgent(const std::string& apiUrl, const std::string& apiKey, const std::string& name,
                        const std::string& agentType, const ConnectOptions& options) {
    const auto url = connectUrl(apiUrl, kAgentsPath);
    // An invalid URL, a failed request and a body without a string "slug" all give "".
    if (!url) return "";
    const json::Value body = {{"name", name}, {"agent_type", agentType}};
    return stringMember(send(HttpMethod::Post, *url, apiKey, json::dumpCompactPlain(body), options), "slug");
}

std::string mintHookKey(const std::string& apiUrl, const std::string& apiKey, const std::string& agentSlug,
                        const std::string& label, const std::string& toolProfile, const ConnectOptions& options) {
    // A slug holding path or query syntax would address another endpoint: that URL is invalid.
    if (!platform::url::isSafePathSegment(agentSlug)) return "";
    // With slug "abc", the path becomes "/api/v1/connect/agents/abc/create-hook-key/" after the
    // trimmed base.
    const auto url = connectUrl(apiUrl, std::string(kAgentsPath) + agentSlug + "/create-hook-key/");
    if (!url) return "";
    const json::Value body = {{"label", label}, {"tool_profile", toolProfile}};
    std::string key =
        stringMember(send(HttpMethod::Post, *url, apiKey, json::dumpCompactPlain(body), options), "api_key");
    // The key is checked after it is read, so a request that failed and a key that is refused can
    // both end as "".
    if (!platform::isSafeHeaderValue(key)) {
        debugLog("mintHookKey: refused a key holding CR, LF or NUL");
        return "";
    }
    return key;
}

}  // namespace tervix::app
