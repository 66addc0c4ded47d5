#pragma once

#include <netdb.h>

#include <memory>

namespace tervix::platform {

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
// The list one getaddrinfo call returns, freed once by its owner.
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct AddrInfoResult {
    int status = 0;  // getaddrinfo's return code, for gai_strerror
    AddrInfoList list;
};

// getaddrinfo with its answer owned; `service` may be null.
[[nodiscard]] inline AddrInfoResult getAddrInfo(const char* node, const char* service, const addrinfo& hints) {
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(node, service, &hints, &found);
    return {status, AddrInfoList(status == 0 ? found : nullptr)};
}

}  // namespace tervix::platform
