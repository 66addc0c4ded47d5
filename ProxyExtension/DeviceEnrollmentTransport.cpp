#include "ProxyExtension/DeviceEnrollment.h"

namespace tervix::DeviceEnrollment {

// Placeholder until the platform HTTP client is available.
const Transport& platformTransport() {
    static const Transport transport = [](const PostRequest&) -> std::optional<HttpReply> {
        return HttpReply{std::string("no HTTP client"), 0, {}};
    };
    return transport;
}

}  // namespace tervix::DeviceEnrollment
