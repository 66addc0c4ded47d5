#include <cstddef>
#include <cstdint>
#include <span>

#include "Extension/QUICExtractor.h"

// Random bytes seldom pass authentication, so the frame reader is also fed the bytes directly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)tervix::QUICExtractor::serverName(bytes);
    (void)tervix::QUICExtractor::collectCryptoBytes(bytes);
    return 0;
}
