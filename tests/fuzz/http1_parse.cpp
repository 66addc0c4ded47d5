// HTTP/1.1 request heads and bodies from outside bytes, as the intercepted flow reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ProxyExtension/HTTP/HTTPParse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto request = tervix::HTTPParse::request(input)) {
        // The body is what follows the head, never more than was given.
        if (request->body.size() > size) __builtin_trap();
    }
    return 0;
}
