/*
 * Makes flow identifiers with their text and hash, and resolves a socket flow's attributes lazily:
 * at most once, even when several threads ask at the same time.
 */
#include "Platform/NetworkExtension/NEFilterFlow.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

namespace tervix::platform {

UUID UUID::random() {
    UUID uuid;
    // RAND_bytes returns 1 on success; on any other result the bytes come from a per-thread
    // Mersenne Twister instead.
    if (RAND_bytes(uuid.bytes.data(), static_cast<int>(uuid.bytes.size())) != 1) {
        // Identifiers only need to be distinct, not secret.
        thread_local std::mt19937_64 fallback{std::random_device{}()};
        for (auto& byte : uuid.bytes)
            byte = static_cast<std::uint8_t>(fallback());
    }
    // Forces the version nibble to 4 and the top two variant bits to 10. E.g. 0xAB at index 6
    // becomes 0x4B, and 0xFF at index 8 becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);
    return uuid;
}

std::string UUID::uuidString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12 hex digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

size_t UUIDHash::operator()(const UUID& uuid) const noexcept {
    std::uint64_t halves[2];
    std::memcpy(halves, uuid.bytes.data(), sizeof halves);
    return static_cast<size_t>(halves[0] ^ (halves[1] * 0x9e3779b97f4a7c15ull));
}

const NEFilterSocketFlow::Attribute* NEFilterSocketFlow::valueForKey(std::string_view key) const {
    // Concurrent first callers wait for the one lookup. exchange empties lookUp_, so its captures
    // are released once the map is filled. Flows built with a map spent their flag in the
    // constructor, so this never runs for them.
    std::call_once(resolved_, [this] {
        if (lookUp_) attributes_ = std::exchange(lookUp_, nullptr)();
    });
    const auto found = attributes_.find(key);
    return found == attributes_.end() ? nullptr : &found->second;
}

}  // namespace tervix::platform
