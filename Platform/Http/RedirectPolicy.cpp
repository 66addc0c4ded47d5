/*
 * Holds the redirect rules transports share: which statuses may be followed and only within one
 * origin, how a failed hop is shaped, which of the idle and whole-call limits ended a transfer,
 * and the loop that calls one hop per URL until an answer is final.
 */
#include "Platform/Http/RedirectPolicy.h"

#include "Platform/Url/Url.h"

namespace tervix::platform {
namespace {
// Enough for any sane chain within one origin; a loop ends here.
constexpr int kMaxRedirects = 16;
}  // namespace

bool mayFollowRedirect(HttpMethod method, std::string_view from, std::string_view location, int status) {
    const bool redirect = status == 301 || status == 302 || status == 307 || status == 308 ||
                          (status == 303 && method == HttpMethod::Get);
    if (!redirect) return false;
    const auto source = Url::parse(from);
    const auto target = Url::parse(location);
    return source && target && source->origin() == target->origin();
}

HopResult transportError(std::string text) {
    HopResult hop;
    hop.response.outcome = HttpOutcome::TransportError;
    hop.response.error = std::move(text);
    return hop;
}

HopResult deadlineExpired() {
    HopResult hop;
    hop.response.outcome = HttpOutcome::DeadlineExpired;
    return hop;
}

PassedLimit passedLimit(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point idleLimit,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
    const bool idle = now >= idleLimit;
    // The deadline wins unless the idle limit passed strictly earlier: idle at 5 s, deadline at 8
    // s and now 9 s gives Idle; with both at 8 s it gives Deadline.
    if (deadline && now >= *deadline && !(idle && idleLimit < *deadline)) return PassedLimit::Deadline;
    return idle ? PassedLimit::Idle : PassedLimit::None;
}

HttpResponse followRedirects(const HttpRequest& request, const std::function<HopResult(const std::string& url)>& hop) {
    std::string current = request.url;
    for (int hops = 0;; ++hops) {
        HopResult result = hop(current);
        // hops counts redirects already followed, so at most 17 requests go out and the 17th
        // answer is returned even when it is another redirect.
        if (!result.response.completed() || hops == kMaxRedirects ||
            !mayFollowRedirect(request.method, current, result.location, result.response.status)) {
            return std::move(result.response);
        }
        current = std::move(result.location);
    }
}

}  // namespace tervix::platform
