/*
 * Thin wrappers that reach OpenSSL's SHA-256, HKDF and AES through algorithm objects fetched once
 * and kept in function statics. Each public call checks its lengths against the fixed key, tag and
 * block sizes before OpenSSL sees them, makes its own context per call under a unique_ptr owner,
 * and turns any library failure into an empty optional. The two HKDF entry points share one helper
 * and differ only in mode and in which buffers they pass.
 */
#include "Platform/TLS/Crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <climits>
#include <memory>
#include <utility>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::crypto {
namespace {

using KdfContext = std::unique_ptr<EVP_KDF_CTX, ssl::Deleter<EVP_KDF_CTX_free>>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ssl::Deleter<EVP_CIPHER_CTX_free>>;

// Fetched once: an implicit fetch on every call costs more than the work itself on short inputs.
const EVP_MD* sha256Algorithm() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// Fetches on every call; only the static initializers below call it, so each name is fetched once.
const EVP_CIPHER* cipher(const char* name) {
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

// The key length picks the cipher: 24 bytes gives AES-192, and any length other than 16, 24 or 32
// gives null, which callers treat as a malformed key.
const EVP_CIPHER* aesEcb(size_t keyLength) {
    static const EVP_CIPHER* const aes128 = cipher("AES-128-ECB");
    static const EVP_CIPHER* const aes192 = cipher("AES-192-ECB");
    static const EVP_CIPHER* const aes256 = cipher("AES-256-ECB");
    switch (keyLength) {
        case 16:
            return aes128;
        case 24:
            return aes192;
        case 32:
            return aes256;
        default:
            return nullptr;
    }
}

// Only 16- and 32-byte keys have a GCM cipher here; a 24-byte key gives null.
const EVP_CIPHER* aesGcm(size_t keyLength) {
    static const EVP_CIPHER* const aes128 = cipher("AES-128-GCM");
    static const EVP_CIPHER* const aes256 = cipher("AES-256-GCM");
    switch (keyLength) {
        case 16:
            return aes128;
        case 32:
            return aes256;
        default:
            return nullptr;
    }
}

// OpenSSL's update calls take int lengths, so a longer buffer would be cut short by the cast;
// callers refuse it instead.
bool fitsInt(size_t length) {
    return length <= static_cast<size_t>(INT_MAX);
}

// `mode` picks extract or expand; `key` is the input keying material when extracting and the
// pseudo-random key when expanding. A zero `length` is refused before any context is made.
std::optional<std::vector<std::uint8_t>> hkdf(int mode, std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> key, std::span<const std::uint8_t> info,
                                              size_t length) {
    if (hkdfAlgorithm() == nullptr || length == 0) return std::nullopt;
    KdfContext context(EVP_KDF_CTX_new(hkdfAlgorithm()));
    if (!context) return std::nullopt;
    // A writable array, as the string parameter takes a non-const pointer; the length 0 given
    // below lets OpenSSL measure it.
    char digest[] = "SHA256";
    // OpenSSL takes the buffers as non-const void pointers but only reads them; empty ones are
    // left out, as a null buffer is refused.
    std::array<OSSL_PARAM, 6> params{};
    // Six slots hold mode, digest, up to three buffers and the end marker, so `count` is at most 5
    // when the end is written.
    size_t count = 0;
    params[count++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    for (const auto& [name, bytes] : {std::pair{OSSL_KDF_PARAM_KEY, key}, std::pair{OSSL_KDF_PARAM_SALT, salt},
                                      std::pair{OSSL_KDF_PARAM_INFO, info}}) {
        if (!bytes.empty())
            params[count++] =
                OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
    }
    params[count] = OSSL_PARAM_construct_end();
    std::vector<std::uint8_t> out(length);
    if (EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> sha256Hex(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (sha256Algorithm() == nullptr ||
        EVP_Digest(data.data(), data.size(), digest.data(), &length, sha256Algorithm(), nullptr) != 1)
        return std::nullopt;
    // Each byte becomes two digits, high nibble first: 0xa7 gives "a7", so 32 digest bytes make 64
    // characters.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0x0f];
    }
    return out;
}

std::optional<std::array<std::uint8_t, kSha256Length>> hkdfExtractSha256(
    std::span<const std::uint8_t> salt, std::span<const std::uint8_t> inputKeyingMaterial) {
    // Extract takes no info; the 32 bytes out are copied into a fixed array.
    auto out = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, salt, inputKeyingMaterial, {}, kSha256Length);
    if (!out) return std::nullopt;
    std::array<std::uint8_t, kSha256Length> secret{};
    std::copy(out->begin(), out->end(), secret.begin());
    return secret;
}

std::optional<std::vector<std::uint8_t>> hkdfExpandSha256(std::span<const std::uint8_t> pseudoRandomKey,
                                                          std::span<const std::uint8_t> info, size_t length) {
    // RFC 5869 caps the output at 255 hash blocks: 255 × 32 = 8160 bytes, so 8161 is refused here.
    if (length > 255 * kSha256Length) return std::nullopt;
    return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, pseudoRandomKey, info, length);
}

std::optional<std::vector<std::uint8_t>> aesEcbEncrypt(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> input) {
    const EVP_CIPHER* aes = aesEcb(key.size());
    if (aes == nullptr || input.empty() || input.size() % kAesBlockLength != 0 || !fitsInt(input.size()))
        return std::nullopt;
    CipherContext context(EVP_CIPHER_CTX_new());
    // Padding is off because the input is already whole blocks, so the output matches its size and
    // Final adds nothing.
    if (!context || EVP_EncryptInit_ex2(context.get(), aes, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return std::nullopt;
    // One block of slack beyond the input; the resize below keeps only what was written, so 32
    // bytes in gives 32 out.
    std::vector<std::uint8_t> out(input.size() + kAesBlockLength);
    int written = 0;
    int last = 0;
    if (EVP_EncryptUpdate(context.get(), out.data(), &written, input.data(), static_cast<int>(input.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out.data() + written, &last) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(written) + static_cast<size_t>(last));
    return out;
}

std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> tag,
                                                    std::span<const std::uint8_t> additionalData) {
    const EVP_CIPHER* aes = aesGcm(key.size());
    if (aes == nullptr || nonce.empty() || tag.size() != kGcmTagLength || !fitsInt(nonce.size()) ||
        !fitsInt(ciphertext.size()) || !fitsInt(additionalData.size()))
        return std::nullopt;
    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context) return std::nullopt;
    size_t nonceLength = nonce.size();
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &nonceLength),
        OSSL_PARAM_construct_end(),
    };
    // The first init sets cipher, key and nonce length; the nonce can only follow once that length
    // is in force, hence the second init.
    if (EVP_DecryptInit_ex2(context.get(), aes, key.data(), nullptr, params) != 1 ||
        EVP_DecryptInit_ex2(context.get(), nullptr, nullptr, nonce.data(), nullptr) != 1)
        return std::nullopt;
    int written = 0;
    // Additional data goes in with a null output buffer, which feeds it to authentication only;
    // empty data is skipped.
    if (!additionalData.empty() && EVP_DecryptUpdate(context.get(), nullptr, &written, additionalData.data(),
                                                     static_cast<int>(additionalData.size())) != 1)
        return std::nullopt;
    std::vector<std::uint8_t> out(ciphertext.size() + kAesBlockLength);
    int total = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(context.get(), out.data(), &written, ciphertext.data(),
                              static_cast<int>(ciphertext.size())) != 1)
            return std::nullopt;
        total = written;
    }
    // The expected tag must be set before Final, which checks it; a mismatch fails there and the
    // decrypted bytes are dropped with `out`.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<std::uint8_t*>(tag.data())) != 1)
        return std::nullopt;
    int last = 0;
    if (EVP_DecryptFinal_ex(context.get(), out.data() + total, &last) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(total) + static_cast<size_t>(last));
    return out;
}

}  // namespace tervix::platform::crypto
