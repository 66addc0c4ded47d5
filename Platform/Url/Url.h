#pragma once

#include <optional>
#include <string>
#include <string_view>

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

namespace url {

// True for an absolute http(s) URL with a host.
[[nodiscard]] bool isValid(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~.
[[nodiscard]] std::string percentEncode(std::string_view text);

// An id from outside that is to be one segment of a URL path: it must not be empty, "." or
// "..", and must hold no "/", "?", "#" or "%" nor any character a URL path cannot hold, so it
// can never address another endpoint.
[[nodiscard]] bool isSafePathSegment(std::string_view segment);

}  // namespace url
}  // namespace tervix::platform
