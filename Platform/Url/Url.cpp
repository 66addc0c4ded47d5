/*
 * Parses and rebuilds URLs in two forms: UrlComponents, a lenient split of any scheme into host,
 * port, path and decoded query items, and Url, which accepts only http and https and keeps
 * userinfo, the raw query and the fragment. Both parsers cut the text in the same order: fragment,
 * query, the first slash, userinfo up to the last "@", then host and port through splitHostPort.
 * Each piece is then checked with wellFormed against its own character class. The url helpers
 * percent-encode and decode, split query items, check a path segment, and mask userinfo for logs,
 * using UrlComponents::parse to judge where the authority ends.
 */
#include "Platform/Url/Url.h"

#include <algorithm>
#include <cctype>

#include "Platform/Text/AsciiCase.h"

namespace tervix::platform {
namespace {

// Takes unsigned char so that bytes above 0x7F reach the <cctype> calls without a negative value;
// percentEncode copies these bytes unchanged and escapes every other byte.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(unsigned char c) {
    return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isPathChar(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

bool isHex(unsigned char c) {
    return std::isxdigit(c) != 0;
}

// Every character is allowed by `allowed`, or is part of a well-formed %XX escape.
template <typename Allowed>
bool wellFormed(std::string_view text, Allowed allowed) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A '%' needs two bytes after it: in "a%4" (i = 1, size 3) the test 1 + 2 >= 3 refuses
            // it.
            if (i + 2 >= text.size()) return false;
            if (!isHex(static_cast<unsigned char>(text[i + 1])) || !isHex(static_cast<unsigned char>(text[i + 2])))
                return false;
            // Skips the two hex digits so they are never checked against `allowed`.
            i += 2;
        } else if (!allowed(c)) {
            return false;
        }
    }
    return true;
}

bool validHostName(std::string_view host) {
    // Letters, digits, '-', '.' and '_' only; label lengths and dot placement are not checked.
    return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
    });
}

bool validIpv6Literal(std::string_view host) {
    // Inside the brackets only the characters are checked, not the address structure: "[::]" (size
    // 4) and "[1:2]" both pass.
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inner = host.substr(1, host.size() - 2);
    return std::all_of(inner.begin(), inner.end(), [](unsigned char c) { return isHex(c) || c == ':' || c == '.'; });
}

std::optional<int> parsePort(std::string_view text) {
    // Five digits at most keeps port * 10 within int before the range check: "99999" is refused at
    // the bound, "00080" gives 80, and an empty port ("host:") is refused.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    return port;
}

// Splits "host[:port]" with an IPv6 literal kept in brackets; false when malformed.
bool splitHostPort(std::string_view authority, std::string& host, std::optional<int>& port) {
    std::string_view hostText = authority;
    std::optional<std::string_view> portText;
    // Bracketed host: in "[::1]:8080" close is 4, so the host is "[::1]" and the port text is
    // "8080". Anything after ']' other than ':' fails.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        hostText = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            portText = after.substr(1);
        }
        if (!validIpv6Literal(hostText)) return false;
    } else {
        // The first colon splits, so "a:b:c" leaves port text "b:c", which parsePort refuses. An
        // empty host passes here; only Url::parse rejects it.
        if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
            hostText = authority.substr(0, colon);
            portText = authority.substr(colon + 1);
        }
        if (!hostText.empty() && !validHostName(hostText)) return false;
    }
    host = std::string(hostText);
    if (portText) {
        port = parsePort(*portText);
        if (!port) return false;
    }
    return true;
}

bool validScheme(std::string_view scheme) {
    // The first character must be a letter; after it come letters, digits, '+', '-' and '.'.
    if (scheme.empty() || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0) return false;
    return std::all_of(scheme.begin(), scheme.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
    const size_t separator = text.find("://");
    if (separator == std::string_view::npos) return std::nullopt;
    UrlComponents out;
    if (!validScheme(text.substr(0, separator))) return std::nullopt;
    out.scheme = text::asciiLowercased(text.substr(0, separator));
    std::string_view rest = text.substr(separator + 3);
    // Blanks, controls and raw non-ASCII bytes are never part of a URL written as text.
    const auto visible = [](unsigned char c) { return c > 0x20 && c < 0x7F; };
    // Applies to everything after "://", fragment included, before any of it is dropped.
    if (!std::all_of(rest.begin(), rest.end(), visible)) return std::nullopt;

    // The fragment is discarded; text() never writes one.
    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        // Items are percent-decoded here, so one bad escape in the query fails the whole parse.
        // The query is cut before the path, so a '/' after '?' stays in the query.
        out.queryItems = url::queryItems(rest.substr(question + 1));
        if (!out.queryItems) return std::nullopt;
        rest = rest.substr(0, question);
    }
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (!wellFormed(out.path, [](unsigned char c) { return isPathChar(c) || c == '/'; })) return std::nullopt;
    // Userinfo is dropped: "u@x:p@h" leaves authority "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!splitHostPort(authority, out.host, out.port)) return std::nullopt;
    return out;
}

std::string UrlComponents::text() const {
    // Rebuilds from the parsed parts: userinfo and fragment are gone, and items are re-encoded, so
    // {a, no value} and {b, "1 2"} give "?a&b=1%202".
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (queryItems) {
        out += "?";
        for (size_t i = 0; i < queryItems->size(); ++i) {
            const QueryItem& item = (*queryItems)[i];
            if (i > 0) out += "&";
            out += url::percentEncode(item.name);
            if (item.value) out += "=" + url::percentEncode(*item.value);
        }
    }
    return out;
}

std::optional<Url> Url::parse(std::string_view text) {
    const size_t colon = text.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    Url url;
    url.scheme = text::asciiLowercased(text.substr(0, colon));
    // The scheme is matched against the two names rather than checked with validScheme.
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    std::string_view rest = text.substr(colon + 3);

    if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
        // Everything before the last '@' becomes userinfo; any raw '@' left in it fails userChar
        // below, so "a@b@h" is refused while "a%40b@h" passes.
        url.userinfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    if (!splitHostPort(authority, url.host, url.port) || url.host.empty()) return std::nullopt;

    const auto userChar = [](unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; };
    const auto pathChar = [](unsigned char c) { return isPathChar(c) || c == '/'; };
    // The path set plus '?'; the fragment is held to the same set.
    const auto queryChar = [](unsigned char c) { return isPathChar(c) || c == '/' || c == '?'; };
    if (!wellFormed(url.userinfo, userChar) || !wellFormed(url.path, pathChar)) return std::nullopt;
    if (url.query && !wellFormed(*url.query, queryChar)) return std::nullopt;
    if (url.fragment && !wellFormed(*url.fragment, queryChar)) return std::nullopt;
    return url;
}

std::string Url::text() const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

int Url::effectivePort() const {
    if (port) return *port;
    // parse admits only http and https, so every other scheme falls back to 80.
    return scheme == "https" ? 443 : 80;
}

std::string Url::origin() const {
    return scheme + "://" + text::asciiLowercased(host) + ":" + std::to_string(effectivePort());
}

Url Url::appendingPathComponent(std::string_view component) const {
    Url out = *this;
    // Trailing slashes of the path and leading slashes of the component are stripped so exactly
    // one joins them: "/api/" plus "/v1" gives "/api/v1", and an empty path plus "x" gives "/x".
    // The component is neither encoded nor checked.
    while (!out.path.empty() && out.path.back() == '/')
        out.path.pop_back();
    while (!component.empty() && component.front() == '/')
        component.remove_prefix(1);
    out.path += "/";
    out.path += component;
    return out;
}

Url Url::settingQueryItem(std::string_view name, std::string_view value) const {
    Url out = *this;
    // Replaces the whole query; the fragment is kept.
    out.query = url::percentEncode(name) + "=" + url::percentEncode(value);
    return out;
}

Url Url::appendingQueryItem(std::string_view name, std::string_view value) const {
    Url out = *this;
    const std::string item = url::percentEncode(name) + "=" + url::percentEncode(value);
    // An empty existing query ("?") takes the item without a leading '&'.
    out.query = query && !query->empty() ? *query + "&" + item : item;
    return out;
}

namespace url {

bool isValid(std::string_view text) {
    return Url::parse(text).has_value();
}

std::string percentEncode(std::string_view text) {
    // Escapes with uppercase hex, including '/', '+' and space: "a b/c" gives "a%20b%2Fc".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only '%' is decoded; '+' stays '+'.
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const auto high = static_cast<unsigned char>(text[i + 1]);
        const auto low = static_cast<unsigned char>(text[i + 2]);
        if (!isHex(high) || !isHex(low)) return std::nullopt;
        // `c | 0x20` lowercases A-F, so 'B' becomes 'b' and maps to 11. A decoded "%00" puts a NUL
        // byte into the result.
        const auto nibble = [](unsigned char c) { return std::isdigit(c) != 0 ? c - '0' : (c | 0x20) - 'a' + 10; };
        out += static_cast<char>((nibble(high) << 4) | nibble(low));
        i += 2;
    }
    return out;
}

std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces are skipped: "a=1&&b&" gives two items. A name without '=' has no value,
        // "a=" has an empty one, and duplicates are kept in order.
        if (piece.empty()) continue;
        const size_t equals = piece.find('=');
        QueryItem item;
        auto name = percentDecode(piece.substr(0, equals));
        if (!name) return std::nullopt;
        item.name = std::move(*name);
        if (equals != std::string_view::npos) {
            item.value = percentDecode(piece.substr(equals + 1));
            if (!item.value) return std::nullopt;
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool isSafePathSegment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // "%" is refused with the rest: a decoded %2F would be a path separator again.
    return std::all_of(segment.begin(), segment.end(), [](unsigned char c) { return isPathChar(c); });
}

std::string loggable(std::string_view text) {
    // Where the authority starts: after any leading slashes, "scheme:" and every slash and
    // backslash after it, as lenient clients read "http:\/u:pw@h" or "http:/\/u:pw@h".
    const auto isSlash = [](char c) { return c == '/' || c == '\\'; };
    size_t start = 0;
    while (start < text.size() && isSlash(text[start]))
        ++start;
    if (const size_t colon = text.find(':', start); colon != std::string_view::npos &&
                                                    validScheme(text.substr(start, colon - start)) &&
                                                    colon + 1 < text.size() && isSlash(text[colon + 1])) {
        start = colon + 1;
        while (start < text.size() && isSlash(text[start]))
            ++start;
    }
    // Text that does not parse as a URL has no authority a reader could trust ("http:;//u:pw@h"),
    // so everything up to its last "@" may be a password.
    const auto components = UrlComponents::parse(text);
    // Trusts the parse only when it found a host and the authority starts right after the first
    // "://"; extra or backslash slashes fall through to the blunt masking below.
    const bool parsed = components && !components->host.empty() && start == text.find("://") + 3;
    size_t end = text.size();
    if (parsed) {
        // Userinfo runs to the last "@" before the "/?#" after its first "@" (a raw password may
        // hold "/?#"), but an "@" past a "/?#" that no ":" (port or password) precedes is the path's.
        const size_t firstAt = text.find('@', start);
        const std::string_view authority = text.substr(start, text.find_first_of("/?#", start) - start);
        const size_t literalEnd = authority.rfind(']');  // an IPv6 address's colons are no port
        const bool colon =
            authority.find(':', literalEnd == std::string_view::npos ? 0 : literalEnd) != std::string_view::npos;
        if (firstAt == std::string_view::npos || (firstAt > start + authority.size() && !colon))
            return std::string(text);
        end = std::min(text.find_first_of("/?#", firstAt), text.size());
    }
    // Unparsed text has end at its length, so everything up to its last '@' is masked.
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, start));
    out += "***";
    // Keeps the '@' and what follows it, so the host stays readable.
    out += text.substr(start + at);
    return out;
}

}  // namespace url
}  // namespace tervix::platform
