/*
 * Expands a leading tilde through the password database and rewrites paths lexically, using the
 * file system only to decide whether a "/private" prefix can be dropped.
 */
#include "Platform/Paths/StandardizedPath.h"

#include <pwd.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Paths/Paths.h"

namespace tervix::platform::paths {
namespace {

// An unknown user, or an entry too large for the 16 KiB buffer, gives nothing.
std::optional<std::string> userHome(const std::string& user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(result->pw_dir);
}

std::string joinHome(std::string home, std::string_view rest) {
    // Avoids a double slash when the home ends in "/": home "/" with rest "/x" gives "/x"; with no
    // rest the home is kept unchanged.
    if (!rest.empty() && !home.empty() && home.back() == '/') home.pop_back();
    home += rest;
    return home;
}

std::string joinComponents(const std::vector<std::string_view>& components, bool absolute) {
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string expandingTilde(std::string_view path) {
    if (path.empty() || path.front() != '~') return std::string(path);
    const size_t slash = path.find('/');
    // "~bob/x" splits into user "bob" and rest "/x"; "~" alone gives an empty user and an empty
    // rest.
    const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (user.empty()) return joinHome(homeDirectory(), rest);
    if (auto home = userHome(std::string(user))) return joinHome(*home, rest);
    return std::string(path);
}

std::string standardized(std::string_view path) {
    std::string expanded = expandingTilde(path);
    if (expanded.empty()) return expanded;
    const bool absolute = expanded.front() == '/';

    std::vector<std::string_view> components;
    std::string_view rest = expanded;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        // ".." above the root is dropped, so "/../a" gives "/a"; in a relative path it is kept, so
        // "a/../b" stays "a/../b".
        if (piece == ".." && absolute) {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(piece);
    }
    std::string out = joinComponents(components, absolute);
    // Only a relative path with nothing left, such as "./", ends here; an absolute one yields at
    // least "/".
    if (out.empty()) return ".";

    constexpr std::string_view kPrivate = "/private/";
    if (out.starts_with(kPrivate)) {
        // Keeps the "/" before the rest: "/private/var/x" becomes "/var/x" when that exists;
        // "/private" alone never matches, since the prefix needs its trailing "/".
        std::string remainder = out.substr(kPrivate.size() - 1);
        if (exists(remainder)) return remainder;
    }
    return out;
}

}  // namespace tervix::platform::paths
