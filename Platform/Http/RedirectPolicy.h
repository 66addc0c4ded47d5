#pragma once

#include <string_view>

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// Whether an answer with `status` to a request `from` may be followed to `location`
// (absolute) by sending the same request there again: 301, 302, 307 and 308, and 303 for a
// GET only (it would turn a POST into a GET); only to an http(s) URL of the same origin, so
// https never becomes http and credential headers stay with the host they were meant for.
[[nodiscard]] bool mayFollowRedirect(HttpMethod method, std::string_view from, std::string_view location, int status);

}  // namespace tervix::platform
