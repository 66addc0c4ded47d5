#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervix::platform {

enum class HttpMethod { Get, Post };

// The body cap of a call that sets none: far above any answer of the control plane, so only an
// endless or runaway answer meets it.
inline constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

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
    // Longest response body taken. A longer one fails the call as soon as it passes the cap, so
    // an endless or oversized answer never grows memory beyond it.
    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    // Set to true from any thread to end the transfer as soon as the transport notices.
    std::shared_ptr<const std::atomic<bool>> cancelled;
};

// How soon a cancellable transfer notices that it was cancelled.
inline constexpr std::chrono::milliseconds kCancelCheck{20};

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
    // Why no answer came, for a log line: the transport's text, or kRequestTimedOutText when
    // the deadline ended the call.
    [[nodiscard]] std::string failureText() const;
};

// The error text of a request that went quiet for longer than its time-out.
inline constexpr const char* kRequestTimedOutText = "The request timed out.";
// The error text of a request that was cancelled before it was answered.
inline constexpr const char* kRequestCancelledText = "cancelled";

// Whether `value` may stand in a header line: a CR, LF or NUL would end the line there and
// let the rest reach the server as a header of its own.
[[nodiscard]] bool isSafeHeaderValue(std::string_view value);

// One synchronous HTTP exchange. Implementations follow redirects only within the origin of
// the request, never from https to http and never by changing the method, so credential
// headers never reach another host; TLS peers are always verified.
class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Every client's request passes here: a header name or value holding CR, LF or NUL fails
    // the call before anything is sent, and so does an answer longer than the request's cap.
    [[nodiscard]] HttpResponse send(const HttpRequest& request);

protected:
    // The exchange itself, for a request whose headers are sound. It should stop reading at the
    // cap rather than hold a longer body.
    [[nodiscard]] virtual HttpResponse exchange(const HttpRequest& request) = 0;
};

// The error text of an answer whose body passed the request's cap.
[[nodiscard]] std::string bodyTooLargeText(size_t maxBodyBytes);

// The process's real transport: libcurl's, unless the program defines this function itself
// (tvx-hook does, so that libcurl is never loaded); it is alone in its source file so that the
// program's own definition keeps that file, and libcurl, out of the link.
HttpTransport& defaultHttpTransport();

}  // namespace tervix::platform
