#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// Whether an answer with `status` to a request `from` may be followed to `location`
// (absolute) by sending the same request there again: 301, 302, 307 and 308, and 303 for a
// GET only (it would turn a POST into a GET); only to an http(s) URL of the same origin, so
// https never becomes http and credential headers stay with the host they were meant for.
[[nodiscard]] bool mayFollowRedirect(HttpMethod method, std::string_view from, std::string_view location, int status);

// What one request to one URL came to, no redirect followed.
struct HopResult {
    HttpResponse response;
    std::string location;  // absolute redirect target, when the answer named one
};

[[nodiscard]] HopResult transportError(std::string text);
[[nodiscard]] HopResult deadlineExpired();

// Which of a transfer's limits has passed at `now`: its whole deadline, or the time it may go
// without progress. When both have, the one that passed first, so a thread that ran again only
// after both still names why the request ended; a tie is the deadline's.
enum class PassedLimit { None, Deadline, Idle };
[[nodiscard]] PassedLimit passedLimit(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::time_point idleLimit,
                                      std::optional<std::chrono::steady_clock::time_point> deadline);

// Sends `request` to its URL through `hop`, then again to each redirect target that
// mayFollowRedirect allows, up to a bound that ends a loop; the last answer is the call's.
[[nodiscard]] HttpResponse followRedirects(const HttpRequest& request,
                                           const std::function<HopResult(const std::string& url)>& hop);

}  // namespace tervix::platform
