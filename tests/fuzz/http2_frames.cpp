// Both directions of one HTTP/2 connection from outside bytes: the first two bytes choose where
// the request half ends and how large the pieces fed at a time are; the request half is
// preceded by the client preface so that its frames are parsed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ProxyExtension/HTTP2Assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    const size_t piece = 1 + data[1] % 64;
    const std::string request = std::string(tervix::HTTP2Assembler::preface()) + std::string(input.substr(0, split));
    const std::string_view response = input.substr(split);

    size_t transactions = 0;
    tervix::HTTP2Assembler assembler([&](const tervix::HTTP2Assembler::Transaction&) { ++transactions; });
    for (size_t pos = 0; pos < std::max(request.size(), response.size()); pos += piece) {
        if (pos < request.size()) assembler.feedRequest(std::string_view(request).substr(pos, piece));
        if (pos < response.size()) assembler.feedResponse(response.substr(pos, piece));
    }
    assembler.flushPending();
    (void)tervix::HTTP2Assembler::looksLikeH2(input);
    return 0;
}
