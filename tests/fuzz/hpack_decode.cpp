// HPACK blocks from outside bytes: the input is cut into blocks at each 0xFF 0x00 pair and all
// blocks go through one decoder, so the dynamic table carries over as on a connection.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ProxyExtension/HTTP/HPACKDecoder.h"
#include "ProxyExtension/HTTP/HPACKError.h"
#include "ProxyExtension/HTTP/HPACKHuffman.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)tervix::HPACKHuffman::decode(input);
    tervix::HPACKDecoder decoder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= size) {
        size_t end = text.find(std::string_view("\xff\x00", 2), start);
        if (end == std::string_view::npos) end = size;
        try {
            (void)decoder.decode(input.subspan(start, end - start));
        } catch (const tervix::HPACKError&) {
        }
        start = end + 2;
    }
    return 0;
}
