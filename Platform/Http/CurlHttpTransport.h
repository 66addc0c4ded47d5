#pragma once

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// HttpTransport over libcurl: http and https only, peers verified, redirects followed by hand
// under RedirectPolicy. The idle time-out and the deadline are checked by the transfer loop
// itself, which wakes at the next limit, so both hold to the millisecond.
class CurlHttpTransport final : public HttpTransport {
public:
    CurlHttpTransport();
    [[nodiscard]] HttpResponse send(const HttpRequest& request) override;
};

}  // namespace tervix::platform
