// Both directions of one HTTP/2 connection from outside bytes: the first four bytes (big
// endian) give the length of the request half, clamped to what follows, and the fifth how
// many bytes are fed at a time (0: each half at once). The request half is preceded by the
// client preface so that its frames are parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ProxyExtension/HTTP/HTTP2Assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    constexpr size_t kHeader = 5;
    if (size < kHeader) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + kHeader), size - kHeader);
    const size_t declared = (size_t{data[0]} << 24) | (size_t{data[1]} << 16) | (size_t{data[2]} << 8) | data[3];
    const size_t split = std::min(declared, input.size());
    const std::string request = std::string(tervix::HTTP2Assembler::preface()) + std::string(input.substr(0, split));
    const std::string_view response = input.substr(split);
    const size_t longer = std::max(request.size(), response.size());
    const size_t piece = data[4] == 0 ? longer : data[4];

    size_t transactions = 0;
    tervix::HTTP2Assembler assembler([&](const tervix::HTTPExchange&) { ++transactions; });
    for (size_t pos = 0; pos < longer; pos += piece) {
        if (pos < request.size()) assembler.feedRequest(std::string_view(request).substr(pos, piece));
        if (pos < response.size()) assembler.feedResponse(response.substr(pos, piece));
    }
    assembler.flushPending();
    (void)tervix::HTTP2Assembler::looksLikeH2(input);
    return 0;
}
