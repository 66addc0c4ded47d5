#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tervix::DNSInterceptor {

// The first question of a DNS query.
struct ParsedQuestion {
    std::string qname;        // lower case, labels joined with "."
    std::uint16_t qtype = 0;  // 65 HTTPS, 64 SVCB, 1 A, ...
    size_t questionEnd = 0;   // offset just past the question's class field
};

inline constexpr std::uint16_t kTypeSVCB = 64;
inline constexpr std::uint16_t kTypeHTTPS = 65;

// Nothing for a response, a query without a question, a compressed or malformed name, a name
// longer than 255 octets on the wire, a name that is not UTF-8 or the root name.
[[nodiscard]] std::optional<ParsedQuestion> parseQuestion(std::span<const std::uint8_t> datagram);

// An empty successful answer (NODATA) to `query`: its ID, RD and first question, and nothing
// else, not even its EDNS record. Nothing when `questionEnd` lies outside the header's end
// and the query's end.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> synthesizeNodata(std::span<const std::uint8_t> query,
                                                                        size_t questionEnd);

// A query name as a log line shows it: control bytes and the backslash as \DDD, so a
// crafted name can neither break the line nor pass for an escape.
[[nodiscard]] std::string printableName(std::string_view name);

}  // namespace tervix::DNSInterceptor
