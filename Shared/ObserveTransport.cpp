#include "Shared/ObserveTransport.h"

#include <algorithm>

#include "Platform/Url/Url.h"
#include "Shared/ActivityLog.h"

namespace tervix {
namespace {

namespace json = platform::json;
using std::chrono::milliseconds;

json::Value replyObject(const std::optional<std::string>& reply) {
    if (reply) {
        if (auto object = json::parseObject(*reply)) return std::move(*object);
    }
    return json::Value::object();
}

}  // namespace

ObserveTransport::ObserveTransport(std::string apiUrl, std::string apiKey, ObserveTransportOptions options)
    : apiUrl_(std::move(apiUrl)), apiKey_(std::move(apiKey)), options_(std::move(options)) {
    if (options_.http == nullptr) options_.http = &platform::defaultHttpTransport();
    if (options_.clock == nullptr) options_.clock = &platform::systemClock();
}

std::optional<std::string> ObserveTransport::endpointUrl(std::string_view apiUrl, std::string_view path) {
    while (!apiUrl.empty() && apiUrl.front() == '/')
        apiUrl.remove_prefix(1);
    while (!apiUrl.empty() && apiUrl.back() == '/')
        apiUrl.remove_suffix(1);
    std::string url = std::string(apiUrl) + std::string(path);
    if (!platform::url::isValid(url)) return std::nullopt;
    return url;
}

std::optional<json::Value> ObserveTransport::post(std::string_view path, const json::Value& body,
                                                  std::string_view summary) const {
    return postForOutcome(path, body, summary).reply;
}

ObserveTransport::Outcome ObserveTransport::postForOutcome(std::string_view path, const json::Value& body,
                                                           std::string_view summary) const {
    if (!hasCredentials()) return {};
    const auto url = endpointUrl(apiUrl_, path);
    if (!url) return {};
    const std::string bytes = json::dumpCompact(body);
    platform::Clock& clock = *options_.clock;
    const ObserveFailureLog& failureLog = options_.failureLog;

    for (int attempt = 0; attempt < options_.attemptCount; ++attempt) {
        std::optional<milliseconds> bound;
        if (options_.deadline) {
            bound = std::chrono::duration_cast<milliseconds>(*options_.deadline - clock.now());
            if (*bound <= milliseconds::zero()) break;
        }
        const auto start = clock.now();
        const Attempt result = doPostOnce(*url, bytes, bound);
        const auto ms = std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
        if (result.error) {
            ActivityLog::record("POST", *url, 0, ms, 0, summary, *result.error);
        } else {
            const auto size = static_cast<std::int64_t>(result.reply ? result.reply->size() : 0);
            ActivityLog::record("POST", *url, result.status, ms, size, summary);
            if (result.status >= 200 && result.status <= 299) return {replyObject(result.reply)};
            if (result.status >= 400 && result.status <= 499) {
                if (failureLog.logger != nullptr) failureLog.logger->error(failureLog.clientError, result.status, path);
                return {std::nullopt, result.status};
            }
        }
        const bool last = attempt + 1 == options_.attemptCount;
        if (last) {
            if (result.error && failureLog.logger != nullptr) {
                failureLog.logger->error(failureLog.transportFailure, options_.attemptCount, path);
            }
            break;
        }
        const milliseconds backoff = options_.backoffBase * (1 << attempt);
        if (options_.deadline && clock.now() + backoff >= *options_.deadline) break;
        clock.sleepFor(backoff);
    }
    return {};
}

ObserveTransport ObserveTransport::withDeadline(platform::TimePoint deadline) const {
    ObserveTransport bounded = *this;
    bounded.options_.deadline = deadline;
    return bounded;
}

ObserveTransport::Attempt ObserveTransport::doPostOnce(const std::string& url, const std::string& body,
                                                       std::optional<milliseconds> bound) const {
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = url;
    request.headers = {{"X-Tvx-Key", apiKey_}, {"Content-Type", "application/json"}};
    request.body = body;
    request.timeout = options_.requestTimeout;
    request.deadline = options_.requestTimeout + options_.waitSlack;
    if (bound) {
        request.timeout = std::min(request.timeout, *bound);
        request.deadline = std::min(*request.deadline, *bound);
    }
    platform::HttpResponse response = options_.http->send(request);

    Attempt attempt;
    switch (response.outcome) {
        case platform::HttpOutcome::Completed:
            attempt.status = response.status;
            attempt.reply = std::move(response.body);
            break;
        case platform::HttpOutcome::TransportError:
            attempt.error = withoutKey(std::move(response.error));
            break;
        case platform::HttpOutcome::DeadlineExpired:
            // No answer within the wait: status 0, no bytes and no error text.
            break;
    }
    return attempt;
}

// Error texts come from the network library; the key must never ride along into a log.
std::string ObserveTransport::withoutKey(std::string text) const {
    for (size_t at = text.find(apiKey_); !apiKey_.empty() && at != std::string::npos; at = text.find(apiKey_, at)) {
        text.replace(at, apiKey_.size(), "***");
    }
    return text;
}

}  // namespace tervix
