#include "Platform/Http/RedirectPolicy.h"

#include "Platform/Url/Url.h"

namespace tervix::platform {

bool mayFollowRedirect(HttpMethod method, std::string_view from, std::string_view location, int status) {
    const bool redirect = status == 301 || status == 302 || status == 307 || status == 308 ||
                          (status == 303 && method == HttpMethod::Get);
    if (!redirect) return false;
    const auto source = Url::parse(from);
    const auto target = Url::parse(location);
    return source && target && source->origin() == target->origin();
}

}  // namespace tervix::platform
