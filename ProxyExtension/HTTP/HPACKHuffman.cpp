#include "ProxyExtension/HTTP/HPACKHuffman.h"

#include <array>

#include "Platform/Text/Utf8.h"

namespace tervix::HPACKHuffman {
namespace {

constexpr Code kCodes[256] = {
    {0x1ff8, 13},    {0x7fffd8, 23},   {0xfffffe2, 28}, {0xfffffe3, 28}, {0xfffffe4, 28},  {0xfffffe5, 28},
    {0xfffffe6, 28}, {0xfffffe7, 28},  {0xfffffe8, 28}, {0xffffea, 24},  {0x3ffffffc, 30}, {0xfffffe9, 28},
    {0xfffffea, 28}, {0x3ffffffd, 30}, {0xfffffeb, 28}, {0xfffffec, 28}, {0xfffffed, 28},  {0xfffffee, 28},
    {0xfffffef, 28}, {0xffffff0, 28},  {0xffffff1, 28}, {0xffffff2, 28}, {0x3ffffffe, 30}, {0xffffff3, 28},
    {0xffffff4, 28}, {0xffffff5, 28},  {0xffffff6, 28}, {0xffffff7, 28}, {0xffffff8, 28},  {0xffffff9, 28},
    {0xffffffa, 28}, {0xffffffb, 28},  {0x14, 6},       {0x3f8, 10},     {0x3f9, 10},      {0xffa, 12},
    {0x1ff9, 13},    {0x15, 6},        {0xf8, 8},       {0x7fa, 11},     {0x3fa, 10},      {0x3fb, 10},
    {0xf9, 8},       {0x7fb, 11},      {0xfa, 8},       {0x16, 6},       {0x17, 6},        {0x18, 6},
    {0x0, 5},        {0x1, 5},         {0x2, 5},        {0x19, 6},       {0x1a, 6},        {0x1b, 6},
    {0x1c, 6},       {0x1d, 6},        {0x1e, 6},       {0x1f, 6},       {0x5c, 7},        {0xfb, 8},
    {0x7ffc, 15},    {0x20, 6},        {0xffb, 12},     {0x3fc, 10},     {0x1ffa, 13},     {0x21, 6},
    {0x5d, 7},       {0x5e, 7},        {0x5f, 7},       {0x60, 7},       {0x61, 7},        {0x62, 7},
    {0x63, 7},       {0x64, 7},        {0x65, 7},       {0x66, 7},       {0x67, 7},        {0x68, 7},
    {0x69, 7},       {0x6a, 7},        {0x6b, 7},       {0x6c, 7},       {0x6d, 7},        {0x6e, 7},
    {0x6f, 7},       {0x70, 7},        {0x71, 7},       {0x72, 7},       {0xfc, 8},        {0x73, 7},
    {0xfd, 8},       {0x1ffb, 13},     {0x7fff0, 19},   {0x1ffc, 13},    {0x3ffc, 14},     {0x22, 6},
    {0x7ffd, 15},    {0x3, 5},         {0x23, 6},       {0x4, 5},        {0x24, 6},        {0x5, 5},
    {0x25, 6},       {0x26, 6},        {0x27, 6},       {0x6, 5},        {0x74, 7},        {0x75, 7},
    {0x28, 6},       {0x29, 6},        {0x2a, 6},       {0x7, 5},        {0x2b, 6},        {0x76, 7},
    {0x2c, 6},       {0x8, 5},         {0x9, 5},        {0x2d, 6},       {0x77, 7},        {0x78, 7},
    {0x79, 7},       {0x7a, 7},        {0x7b, 7},       {0x7ffe, 15},    {0x7fc, 11},      {0x3ffd, 14},
    {0x1ffd, 13},    {0xffffffc, 28},  {0xfffe6, 20},   {0x3fffd2, 22},  {0xfffe7, 20},    {0xfffe8, 20},
    {0x3fffd3, 22},  {0x3fffd4, 22},   {0x3fffd5, 22},  {0x7fffd9, 23},  {0x3fffd6, 22},   {0x7fffda, 23},
    {0x7fffdb, 23},  {0x7fffdc, 23},   {0x7fffdd, 23},  {0x7fffde, 23},  {0xffffeb, 24},   {0x7fffdf, 23},
    {0xffffec, 24},  {0xffffed, 24},   {0x3fffd7, 22},  {0x7fffe0, 23},  {0xffffee, 24},   {0x7fffe1, 23},
    {0x7fffe2, 23},  {0x7fffe3, 23},   {0x7fffe4, 23},  {0x1fffdc, 21},  {0x3fffd8, 22},   {0x7fffe5, 23},
    {0x3fffd9, 22},  {0x7fffe6, 23},   {0x7fffe7, 23},  {0xffffef, 24},  {0x3fffda, 22},   {0x1fffdd, 21},
    {0xfffe9, 20},   {0x3fffdb, 22},   {0x3fffdc, 22},  {0x7fffe8, 23},  {0x7fffe9, 23},   {0x1fffde, 21},
    {0x7fffea, 23},  {0x3fffdd, 22},   {0x3fffde, 22},  {0xfffff0, 24},  {0x1fffdf, 21},   {0x3fffdf, 22},
    {0x7fffeb, 23},  {0x7fffec, 23},   {0x1fffe0, 21},  {0x1fffe1, 21},  {0x3fffe0, 22},   {0x1fffe2, 21},
    {0x7fffed, 23},  {0x3fffe1, 22},   {0x7fffee, 23},  {0x7fffef, 23},  {0xfffea, 20},    {0x3fffe2, 22},
    {0x3fffe3, 22},  {0x3fffe4, 22},   {0x7ffff0, 23},  {0x3fffe5, 22},  {0x3fffe6, 22},   {0x7ffff1, 23},
    {0x3ffffe0, 26}, {0x3ffffe1, 26},  {0xfffeb, 20},   {0x7fff1, 19},   {0x3fffe7, 22},   {0x7ffff2, 23},
    {0x3fffe8, 22},  {0x1ffffec, 25},  {0x3ffffe2, 26}, {0x3ffffe3, 26}, {0x3ffffe4, 26},  {0x7ffffde, 27},
    {0x7ffffdf, 27}, {0x3ffffe5, 26},  {0xfffff1, 24},  {0x1ffffed, 25}, {0x7fff2, 19},    {0x1fffe3, 21},
    {0x3ffffe6, 26}, {0x7ffffe0, 27},  {0x7ffffe1, 27}, {0x3ffffe7, 26}, {0x7ffffe2, 27},  {0xfffff2, 24},
    {0x1fffe4, 21},  {0x1fffe5, 21},   {0x3ffffe8, 26}, {0x3ffffe9, 26}, {0xffffffd, 28},  {0x7ffffe3, 27},
    {0x7ffffe4, 27}, {0x7ffffe5, 27},  {0xfffec, 20},   {0xfffff3, 24},  {0xfffed, 20},    {0x1fffe6, 21},
    {0x3fffe9, 22},  {0x1fffe7, 21},   {0x1fffe8, 21},  {0x7ffff3, 23},  {0x3fffea, 22},   {0x3fffeb, 22},
    {0x1ffffee, 25}, {0x1ffffef, 25},  {0xfffff4, 24},  {0xfffff5, 24},  {0x3ffffea, 26},  {0x7ffff4, 23},
    {0x3ffffeb, 26}, {0x7ffffe6, 27},  {0x3ffffec, 26}, {0x3ffffed, 26}, {0x7ffffe7, 27},  {0x7ffffe8, 27},
    {0x7ffffe9, 27}, {0x7ffffea, 27},  {0x7ffffeb, 27}, {0xffffffe, 28}, {0x7ffffec, 27},  {0x7ffffed, 27},
    {0x7ffffee, 27}, {0x7ffffef, 27},  {0x7fffff0, 27}, {0x3ffffee, 26},
};

constexpr Code kEndOfString = {0x3fffffff, 30};
constexpr unsigned kEndOfStringSymbol = 256;

// Decoding runs a byte at a time through a state machine whose states are the inner nodes of
// the code tree (root 0): an entry tells, for a state and an input byte, the symbols completed
// (at most two, as no code is shorter than 5 bits), the state reached, and whether that state
// may end the input (it lies on the all-ones path at most 7 bits below the root: padding).
struct Step {
    std::uint8_t next = 0;
    std::uint8_t flags = 0;
    std::uint8_t symbols[2] = {0, 0};
};
constexpr std::uint8_t kCountMask = 0x3, kFail = 0x4, kAccepting = 0x8;

struct Machine {
    std::array<Step, 256 * 256> steps{};
};

struct Tree {
    // children[node][bit]: an inner node as its number, a symbol as 0x1000 + symbol.
    std::array<std::array<std::uint16_t, 2>, 256> children{};
    std::array<bool, 256> accepting{};
    static constexpr std::uint16_t kLeaf = 0x1000;
};

Tree buildTree() {
    Tree t;
    std::uint16_t inner = 1;  // 0 is the root
    const auto add = [&](Code code, unsigned symbol) {
        std::uint16_t node = 0;
        for (int bit = code.length - 1; bit > 0; --bit) {
            auto& child = t.children[node][(code.bits >> bit) & 1U];
            if (child == 0) child = inner++;
            node = child;
        }
        t.children[node][code.bits & 1U] = static_cast<std::uint16_t>(Tree::kLeaf + symbol);
    };
    for (unsigned s = 0; s < 256; ++s)
        add(kCodes[s], s);
    add(kEndOfString, kEndOfStringSymbol);
    std::uint16_t node = 0;
    t.accepting[0] = true;
    for (int depth = 1; depth <= 7; ++depth) {
        node = t.children[node][1];
        t.accepting[node] = true;
    }
    return t;
}

Machine buildMachine() {
    const Tree tree = buildTree();
    Machine m;
    for (unsigned state = 0; state < 256; ++state) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            Step& step = m.steps[state * 256 + byte];
            std::uint16_t node = static_cast<std::uint16_t>(state);
            unsigned count = 0;
            for (int bit = 7; bit >= 0; --bit) {
                const std::uint16_t child = tree.children[node][(byte >> bit) & 1U];
                if (child < Tree::kLeaf) {
                    node = child;
                    continue;
                }
                if (child == Tree::kLeaf + kEndOfStringSymbol) {
                    step.flags = kFail;
                    break;
                }
                step.symbols[count++] = static_cast<std::uint8_t>(child - Tree::kLeaf);
                node = 0;
            }
            if (step.flags == kFail) continue;
            step.next = static_cast<std::uint8_t>(node);
            step.flags = static_cast<std::uint8_t>(count | (tree.accepting[node] ? kAccepting : 0));
        }
    }
    return m;
}

const Machine& machine() {
    static const Machine m = buildMachine();  // built once, thread-safe, read-only afterwards
    return m;
}

}  // namespace

Code codeFor(std::uint8_t symbol) {
    return kCodes[symbol];
}

bool decodeOctets(std::span<const std::uint8_t> input, std::string& out) {
    const Step* steps = machine().steps.data();
    // At most 8 symbols per 5 input bytes; the second symbol slot may be written one past the end.
    out.resize(input.size() * 8 / 5 + 2);
    char* to = out.data();
    unsigned state = 0;
    std::uint8_t flags = kAccepting;
    for (const std::uint8_t byte : input) {
        const Step& step = steps[state * 256 + byte];
        flags = step.flags;
        if (flags & kFail) return false;
        to[0] = static_cast<char>(step.symbols[0]);
        to[1] = static_cast<char>(step.symbols[1]);
        to += flags & kCountMask;
        state = step.next;
    }
    out.resize(static_cast<size_t>(to - out.data()));
    // The input must end on a code boundary or inside at most 7 bits of all-ones padding.
    return (flags & kAccepting) != 0;
}

std::optional<std::string> decodeOctets(std::span<const std::uint8_t> input) {
    std::string out;
    if (!decodeOctets(input, out)) return std::nullopt;
    return out;
}

std::optional<std::string> decode(std::span<const std::uint8_t> input) {
    auto octets = decodeOctets(input);
    if (!octets) return std::nullopt;
    return platform::text::repairedUtf8(*octets);
}

}  // namespace tervix::HPACKHuffman
