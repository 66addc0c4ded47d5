#include <cstddef>
#include <cstdint>
#include <span>

#include "ProxyExtension/DNS/DNSInterceptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto question = tervix::DNSInterceptor::parseQuestion(bytes)) {
        const auto answer = tervix::DNSInterceptor::synthesizeNodata(bytes, question->questionEnd);
        if (!answer || answer->size() != question->questionEnd) __builtin_trap();
        (void)tervix::DNSInterceptor::printableName(question->qname);
    }
    // Question ends taken from the input itself, in range or not.
    if (size >= 2) (void)tervix::DNSInterceptor::synthesizeNodata(bytes, (size_t{data[0]} << 8) | data[1]);
    return 0;
}
