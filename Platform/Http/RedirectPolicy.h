#pragma once

#include <functional>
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

// Sends `request` to its URL through `hop`, then again to each redirect target that
// mayFollowRedirect allows, up to a bound that ends a loop; the last answer is the call's.
[[nodiscard]] HttpResponse followRedirects(const HttpRequest& request,
                                           const std::function<HopResult(const std::string& url)>& hop);

}  // namespace tervix::platform
