/*
 * Every caller shares one CurlHttpTransport, built on first use.
 */
#include "Platform/Http/CurlHttpTransport.h"

namespace tervix::platform {

HttpTransport& defaultHttpTransport() {
    static CurlHttpTransport transport;
    return transport;
}

}  // namespace tervix::platform
