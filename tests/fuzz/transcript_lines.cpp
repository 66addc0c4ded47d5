// A Claude Code transcript from outside bytes, read whole and from an offset inside it (the
// first two bytes, big endian, clamped), as a later hook run of the same session reads it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSandbox.h"
#include "Hook/Transcripts/Transcript.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static const std::string path = tervix::fuzz::sandbox() + "/transcript.jsonl";
    const std::string_view transcript(reinterpret_cast<const char*>(data + 2), size - 2);
    tervix::fuzz::writeFile(path, transcript);
    const auto offset =
        static_cast<std::int64_t>(std::min<size_t>((size_t{data[0]} << 8) | data[1], transcript.size()));
    for (const std::int64_t start : {std::int64_t{0}, offset}) {
        const auto summary = tervix::Transcript::parse(path, start);
        // The next read starts within the file.
        if (!summary.nextOffset) __builtin_trap();
        if (*summary.nextOffset > static_cast<std::int64_t>(transcript.size()) || *summary.nextOffset < 0)
            __builtin_trap();
    }
    return 0;
}
