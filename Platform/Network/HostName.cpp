/*
 * Checks that a string is a DNS host name: 253 characters at most in total and 63 per label,
 * allowing only the listed ASCII characters.
 */
#include "Platform/Network/HostName.h"

#include <cstddef>

namespace tervix::platform {
namespace {

constexpr std::size_t kMaxHostName = 253;
constexpr std::size_t kMaxLabel = 63;

}  // namespace

bool isHostName(std::string_view name) {
    if (name.empty() || name.size() > kMaxHostName) return false;
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            // A leading dot or two dots in a row, as in "a..b", leaves an empty label.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed || ++label > kMaxLabel) return false;
    }
    // A trailing dot leaves label at 0 and is refused.
    return label != 0;
}

}  // namespace tervix::platform
