// Whole HTTP/1.1 responses and bodies from outside bytes, through every decoder and parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ProxyExtension/HTTP/ResponseParse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)tervix::ResponseParse::assistant(input);
    (void)tervix::ResponseParse::parseBody(input);
    for (const std::string_view encoding : {"br", "gzip", "deflate"})
        (void)tervix::ResponseParse::parseBody(input, encoding);
    return 0;
}
