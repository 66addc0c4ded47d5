#include <cstddef>
#include <cstdint>
#include <span>

#include "Shared/SNIExtractor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)tervix::SNIExtractor::serverName(bytes);
    (void)tervix::SNIExtractor::parseClientHello(bytes);
    return 0;
}
