#pragma once

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// HttpTransport over libcurl: http and https only, peers verified, redirects followed by hand
// under RedirectPolicy. The idle time-out and the deadline are checked by the transfer loop
// itself, which wakes at the next limit, so both hold to the millisecond; the body cap is
// checked as each piece arrives, so a longer answer is cut off at the cap.
class CurlHttpTransport final : public HttpTransport {
public:
    CurlHttpTransport();

protected:
    [[nodiscard]] HttpResponse exchange(const HttpRequest& request) override;
};

}  // namespace tervix::platform
