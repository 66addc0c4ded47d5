#include "App/Tabs/Kit/Isolated.h"

#include <array>

namespace tervix::app {
namespace {

struct Control {
    std::string_view bytes;
    std::string_view shown;
};

// Matched as bytes: UTF-8 never holds one character's encoding inside another's, and a decoder
// that meets these bytes after a broken sequence still reads the control.
constexpr std::array<Control, 12> kControls{{
    {"\u061C", "<U+061C>"},
    {"\u200E", "<U+200E>"},
    {"\u200F", "<U+200F>"},
    {"\u202A", "<U+202A>"},
    {"\u202B", "<U+202B>"},
    {"\u202C", "<U+202C>"},
    {"\u202D", "<U+202D>"},
    {"\u202E", "<U+202E>"},
    {"\u2066", "<U+2066>"},
    {"\u2067", "<U+2067>"},
    {"\u2068", "<U+2068>"},
    {"\u2069", "<U+2069>"},
}};

}  // namespace

std::string withVisibleDirectionalControls(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        // Every control begins with 0xD8 or 0xE2; other bytes go straight through.
        const auto lead = static_cast<unsigned char>(value[i]);
        const Control* found = nullptr;
        if (lead == 0xD8 || lead == 0xE2) {
            for (const Control& control : kControls)
                if (value.substr(i).starts_with(control.bytes)) found = &control;
        }
        if (found == nullptr) {
            out += value[i++];
            continue;
        }
        out += found->shown;
        i += found->bytes.size();
    }
    return out;
}

}  // namespace tervix::app
