// The in-place accept-encoding rewrite of an HTTP/1.1 request head from outside bytes. The
// length never changes; a rewrite touches one header value only, leaving " identity" padded
// with blanks; a delivery it declines is left as it was; a second pass changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ProxyExtension/HTTP/HTTP1Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::vector<std::uint8_t> delivery(data, data + size);
    const bool rewritten = tervix::HTTP1Reader::forceIdentityEncoding(delivery);
    const auto first = std::mismatch(delivery.begin(), delivery.end(), data).first;
    if (!rewritten) {
        if (first != delivery.end()) __builtin_trap();
        return 0;
    }
    // The changed bytes lie inside one value that ends at CR LF.
    const auto lastChanged =
        std::mismatch(delivery.rbegin(), delivery.rend(), std::reverse_iterator(data + size)).first;
    const size_t begin = static_cast<size_t>(first - delivery.begin());
    const size_t end = size - static_cast<size_t>(lastChanged - delivery.rbegin());
    const std::string_view after(reinterpret_cast<const char*>(delivery.data()), size);
    const std::string_view before(reinterpret_cast<const char*>(data), size);
    if (begin < end) {
        const size_t valueStart = after.rfind(" identity", begin);
        const size_t lineEnd = before.find("\r\n", valueStart);
        if (valueStart == std::string_view::npos || lineEnd == std::string_view::npos || end > lineEnd)
            __builtin_trap();
        if (after.substr(valueStart + 9, lineEnd - valueStart - 9).find_first_not_of(' ') != std::string_view::npos)
            __builtin_trap();
    }
    const std::vector<std::uint8_t> once = delivery;
    if (!tervix::HTTP1Reader::forceIdentityEncoding(delivery) || delivery != once) __builtin_trap();
    return 0;
}
