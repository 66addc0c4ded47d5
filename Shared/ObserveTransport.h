#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"

namespace tervix {

// Unified-log lines that a caller wants when a call ends in failure; the hook wants none.
struct ObserveFailureLog {
    const platform::Logger* logger = nullptr;  // no lines without one
    std::string clientError;                   // format taking (status, path) when a 4xx ends the call
    std::string transportFailure;              // format taking (attempt count, path) when the last attempt
                                               // ended in a transport error
};

struct ObserveTransportOptions {
    std::chrono::milliseconds requestTimeout{30000};
    int attemptCount = 3;
    std::chrono::milliseconds backoffBase{1000};
    // One attempt waits for the request time-out plus this much, then is aborted.
    std::chrono::milliseconds waitSlack{5000};
    platform::HttpTransport* http = nullptr;  // the process's transport when null
    platform::Clock* clock = nullptr;         // the system clock when null
    ObserveFailureLog failureLog;
    // When set, no attempt, wait or back-off reaches past it: a caller that must answer by then
    // gets nothing rather than a late answer.
    std::optional<platform::TimePoint> deadline;
};

// The retrying JSON POST of the observe API, shared by every client of it: one activity-log
// entry per attempt (with the caller's summary), a 4xx ends the call at once, anything else
// that is not a 2xx is retried after 1 s, 2 s, ... of back-off.
class ObserveTransport {
public:
    // One attempt as the retry loop sees it.
    struct Attempt {
        int status = 0;                    // 0 when no HTTP answer arrived
        std::optional<std::string> reply;  // the reply bytes, when an answer arrived
        std::optional<std::string> error;  // the transport error, when there was one
    };

    // What a call came to: the reply, or the 4xx that refused it, or neither.
    struct Outcome {
        std::optional<platform::json::Value> reply;
        int refusedStatus = 0;
    };

    ObserveTransport(std::string apiUrl, std::string apiKey, ObserveTransportOptions options = {});

    // The reply object of a 2xx (an empty object when the reply is not one), or nothing: when
    // URL or key are missing, the URL is invalid, a 4xx answered, or every attempt failed.
    [[nodiscard]] std::optional<platform::json::Value> post(std::string_view path, const platform::json::Value& body,
                                                            std::string_view summary) const;
    // The same call, telling a refusal (which the caller may give up on) from a failure.
    [[nodiscard]] Outcome postForOutcome(std::string_view path, const platform::json::Value& body,
                                         std::string_view summary) const;

    // The API base URL without its leading and trailing "/" followed by `path`, when that is a
    // valid URL.
    [[nodiscard]] static std::optional<std::string> endpointUrl(std::string_view apiUrl, std::string_view path);

    // The same transport, its calls bounded by `deadline`.
    [[nodiscard]] ObserveTransport withDeadline(platform::TimePoint deadline) const;

    [[nodiscard]] const std::string& apiUrl() const { return apiUrl_; }
    [[nodiscard]] bool hasCredentials() const { return !apiUrl_.empty() && !apiKey_.empty(); }

private:
    // `bound` cuts the attempt's time-out and wait to what is left before the deadline.
    [[nodiscard]] Attempt doPostOnce(const std::string& url, const std::string& body,
                                     std::optional<std::chrono::milliseconds> bound) const;
    [[nodiscard]] std::string withoutKey(std::string text) const;

    std::string apiUrl_;
    std::string apiKey_;
    ObserveTransportOptions options_;
};

}  // namespace tervix
