#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::platform {

// An absolute http or https URL with a host, split into its parts. Control-plane URLs come
// from files and answers that other parties can write, so nothing else counts as a URL.
struct Url {
    std::string scheme;    // "http" or "https", lower case
    std::string userinfo;  // text before "@" in the authority, without the "@"
    std::string host;      // as written; an IPv6 literal keeps its brackets
    std::optional<int> port;
    std::string path;  // "" or starting with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    [[nodiscard]] static std::optional<Url> parse(std::string_view text);

    // The URL as text again.
    [[nodiscard]] std::string text() const;

    // "scheme://host:port" with the default port filled in, for comparing origins.
    [[nodiscard]] std::string origin() const;
    [[nodiscard]] int effectivePort() const;

    // Appends a path component keeping the base path, with exactly one "/" between the two.
    [[nodiscard]] Url appendingPathComponent(std::string_view component) const;

    // Replaces the query with the single item name=value, both strictly percent-encoded.
    [[nodiscard]] Url settingQueryItem(std::string_view name, std::string_view value) const;

    // Adds name=value after the query's existing items, both strictly percent-encoded.
    [[nodiscard]] Url appendingQueryItem(std::string_view name, std::string_view value) const;
};

// One name=value pair of a query, decoded; an item written without "=" has no value.
struct QueryItem {
    std::string name;
    std::optional<std::string> value;

    bool operator==(const QueryItem&) const = default;
};

// An absolute URL of any scheme ("tervix://auth/callback?…" as well as web addresses), split
// into the parts callers rebuild or compare. Kept apart from Url, which admits only http(s).
struct UrlComponents {
    std::string scheme;  // lower case
    std::string host;    // may be empty; an IPv6 literal keeps its brackets
    std::optional<int> port;
    std::string path;                                  // "" or starting with "/", still encoded
    std::optional<std::vector<QueryItem>> queryItems;  // absent when the URL has no "?"

    // Fails on text without "scheme://", a malformed host or port, a blank or control
    // character, or a broken %XX escape.
    [[nodiscard]] static std::optional<UrlComponents> parse(std::string_view text);

    // The URL as text, each query name and value encoded outside the unreserved set.
    [[nodiscard]] std::string text() const;
};

namespace url {

// True for an absolute http(s) URL with a host.
[[nodiscard]] bool isValid(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~.
[[nodiscard]] std::string percentEncode(std::string_view text);

// Replaces each %XX escape by its byte; "+" stays "+". Absent for a broken escape.
[[nodiscard]] std::optional<std::string> percentDecode(std::string_view text);

// The items of a query (the text after "?"), in order, decoded; absent for a broken escape.
[[nodiscard]] std::optional<std::vector<QueryItem>> queryItems(std::string_view query);

// An id from outside that is to be one segment of a URL path: it must not be empty, "." or
// "..", and must hold no "/", "?", "#" or "%" nor any character a URL path cannot hold, so it
// can never address another endpoint.
[[nodiscard]] bool isSafePathSegment(std::string_view segment);

// A URL (or text meant as one, such as a configured base URL that failed to parse) as it may be
// logged, never with a password. The authority follows "scheme:" and every "/" and "\" after it
// ("http:/\/u:p@h" as well); text without a scheme is taken to begin with it. In a URL, userinfo
// becomes "***": up to the last "@" before the "/?#" after its first "@", a raw password's "/"
// included ("http://u:1/pw@h/p"), unless no ":" precedes the authority's first "/?#" (then a
// later "@" is the path's); text that does not parse as a URL has everything from there to its
// last "@" masked, as no reader can tell where its authority ends.
[[nodiscard]] std::string loggable(std::string_view text);

}  // namespace url
}  // namespace tervix::platform
