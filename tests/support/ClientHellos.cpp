#include "tests/support/ClientHellos.h"

#include <algorithm>

namespace tervix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kPaddingExtension = 21;
constexpr std::uint16_t kServerNameExtension = 0;

void put16(Bytes& out, size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void putExtension(Bytes& out, std::uint16_t type, const Bytes& body) {
    put16(out, type);
    put16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

Bytes message(const std::optional<std::string>& name, std::optional<size_t> padding) {
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0x11);                  // random
    body.push_back(0);                                  // session id
    body.insert(body.end(), {0x00, 0x02, 0x13, 0x01});  // one cipher suite
    body.insert(body.end(), {0x01, 0x00});              // null compression
    Bytes extensions;
    if (padding) putExtension(extensions, kPaddingExtension, Bytes(*padding, 0));
    if (name) {
        Bytes list = {0};  // host_name
        put16(list, name->size());
        list.insert(list.end(), name->begin(), name->end());
        Bytes serverName;
        put16(serverName, list.size());
        serverName.insert(serverName.end(), list.begin(), list.end());
        putExtension(extensions, kServerNameExtension, serverName);
    }
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());
    Bytes out = {0x01, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
                 static_cast<std::uint8_t>(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

Bytes clientHelloMessage(const std::optional<std::string>& name, size_t length) {
    if (length == 0) return message(name, std::nullopt);
    const size_t bare = message(name, 0).size();
    return message(name, std::max(length, bare) - bare);
}

Bytes handshakeRecords(std::span<const std::uint8_t> message, size_t recordSize) {
    Bytes records;
    for (size_t at = 0; at < message.size(); at += recordSize) {
        const auto fragment = message.subspan(at, std::min(recordSize, message.size() - at));
        records.insert(records.end(), {22, 3, 1});
        put16(records, fragment.size());
        records.insert(records.end(), fragment.begin(), fragment.end());
    }
    return records;
}

Bytes clientHelloRecords(const std::optional<std::string>& name, size_t length, size_t recordSize) {
    return handshakeRecords(clientHelloMessage(name, length), recordSize);
}

}  // namespace tervix::testing
