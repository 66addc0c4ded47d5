#pragma once

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// HttpTransport over Boost.Beast and OpenSSL, compiled into the program that uses it, so it
// brings no shared library of its own: a program that starts afresh for a single request is not
// kept waiting while the loader maps libcurl's thirty-odd libraries. The same rules as
// CurlHttpTransport: http and https only, peers verified, redirects followed by hand under
// RedirectPolicy, the idle time-out restarted by every step that moves bytes, the deadline over
// the whole call, the body cap checked as the body arrives.
class BeastHttpTransport final : public HttpTransport {
protected:
    [[nodiscard]] HttpResponse exchange(const HttpRequest& request) override;
};

}  // namespace tervix::platform
