/*
 * Checks and repairs UTF-8 by decoding one sequence at a time with sequenceLength, which applies
 * the well-formed byte ranges of the Unicode standard. isValidUtf8 steps over ASCII bytes inline
 * and stops at the first bad sequence. repairedUtf8 copies good sequences and writes one U+FFFD
 * for each maximal subpart of a bad one, so its output is always valid.
 */
#include "Platform/Text/Utf8.h"

#include <cstdint>

namespace tervix::platform::text {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; `subpart` then holds
// how many bytes form the maximal subpart that one replacement character stands for.
size_t sequenceLength(std::string_view s, size_t i, size_t& subpart) {
    const auto byte = [&](size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    subpart = 1;
    if (b0 < 0x80) return 1;
    size_t need = 0;
    // Bounds for the second byte; the lead bytes E0, ED, F0 and F4 narrow them to shut out
    // overlong forms, surrogates and values past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // 80 to C1 (continuation bytes and overlong two-byte leads) and F5 to FF never start a
        // sequence.
        return 0;
    }
    for (size_t k = 1; k <= need; ++k) {
        // Text that ends mid-sequence is ill-formed; `subpart` keeps the count of bytes matched so
        // far.
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = byte(i + k);
        const std::uint8_t low = k == 1 ? lo : 0x80;
        const std::uint8_t high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) return 0;
        // E2 82 41: E2 needs two more bytes and 82 fits, so subpart becomes 2; 41 fails, so
        // repairedUtf8 replaces E2 82 with one U+FFFD and reads 41 afresh.
        subpart = k + 1;
    }
    return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case in headers and JSON.
        if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t subpart = 0;
        const size_t n = sequenceLength(bytes, i, subpart);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repairedUtf8(std::string_view bytes) {
    // Valid input is copied whole, without the walk one sequence at a time.
    if (isValidUtf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    while (i < bytes.size()) {
        size_t subpart = 0;
        const size_t n = sequenceLength(bytes, i, subpart);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += subpart;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string_view utf8OrEmpty(std::string_view bytes) {
    return isValidUtf8(bytes) ? bytes : std::string_view{};
}

}  // namespace tervix::platform::text
