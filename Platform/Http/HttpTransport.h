#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tervix::platform {

enum class HttpMethod { Get, Post };

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;  // absolute http(s) URL
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with POST only
    // Longest stretch without any progress (connecting, sending or receiving) before the
    // request fails with a transport error.
    std::chrono::milliseconds timeout{60000};
    // Bound on the whole call, redirects included; when it passes the transfer is aborted.
    std::optional<std::chrono::milliseconds> deadline;
    // Set to true from any thread to end the transfer as soon as the transport notices.
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

enum class HttpOutcome {
    Completed,        // an HTTP answer arrived: status and body are set
    TransportError,   // no answer: `error` says why
    DeadlineExpired,  // the deadline passed first: no status, no body, no error text
};

struct HttpResponse {
    HttpOutcome outcome = HttpOutcome::TransportError;
    int status = 0;
    std::string body;
    std::string error;

    [[nodiscard]] bool completed() const { return outcome == HttpOutcome::Completed; }
};

// The error text of a request that went quiet for longer than its time-out.
inline constexpr const char* kRequestTimedOutText = "The request timed out.";
// The error text of a request that was cancelled before it was answered.
inline constexpr const char* kRequestCancelledText = "cancelled";

// One synchronous HTTP exchange. Implementations follow redirects only within the origin of
// the request, never from https to http and never by changing the method, so credential
// headers never reach another host; TLS peers are always verified.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    [[nodiscard]] virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The process's real transport (libcurl).
HttpTransport& defaultHttpTransport();

}  // namespace tervix::platform
