#include "ProxyExtension/CA/X509Digest.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tervix::x509 {

std::vector<std::uint8_t> sha1(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> digest(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), digest.data());
    return digest;
}

std::optional<std::vector<std::uint8_t>> randomBytes(size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) return std::nullopt;
    return bytes;
}

}  // namespace tervix::x509
