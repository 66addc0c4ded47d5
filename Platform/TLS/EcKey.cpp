/*
 * Handles P-256 keys through OpenSSL's EVP interface: generation, unencrypted PKCS#8 PEM in and
 * out, the 65-byte uncompressed point in and out, equality and DER SubjectPublicKeyInfo. Keys read
 * from PEM or built from a point pass through isP256 or an on-curve check before being returned,
 * so other curves and key types come back empty. Owners from OpenSsl.h free the intermediates on
 * early returns.
 */
#include "Platform/TLS/EcKey.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tervix::platform::ssl {
namespace {

constexpr char kCurve[] = "P-256";

// The group may be reported under either of its two names, so both are accepted; a null or non-EC
// key is refused before the name is read.
bool isP256(EVP_PKEY* key) {
    char name[32] = {};
    size_t length = 0;
    return key != nullptr && EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &length) == 1 &&
           (std::string_view(name) == "prime256v1" || std::string_view(name) == kCurve);
}

}  // namespace

PKey generateP256() {
    return PKey(EVP_EC_gen(kCurve));
}

std::optional<std::string> privateKeyPem(EVP_PKEY* key) {
    if (key == nullptr) return std::nullopt;
    Bio bio(BIO_new(BIO_s_mem()));
    // Null cipher and password arguments write the key unencrypted.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return std::nullopt;
    }
    auto text = memoryBioText(bio.get());
    if (text.empty()) return std::nullopt;
    return text;
}

PKey privateKeyFromPem(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A key of another type or curve is freed here as `key` goes out of scope.
    return isP256(key.get()) ? std::move(key) : nullptr;
}

std::optional<std::vector<std::uint8_t>> publicPoint(EVP_PKEY* key) {
    if (!isP256(key)) return std::nullopt;
    // One prefix byte plus 32 bytes each of X and Y; a compressed 33-byte form fails the length or
    // prefix check.
    std::vector<std::uint8_t> point(65);
    size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(), &length) !=
            1 ||
        length != point.size() || point[0] != 0x04) {
        return std::nullopt;
    }
    return point;
}

PKey publicKeyFromPoint(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || point[0] != 0x04) return nullptr;
    PKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(kCurve), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    PKey key(raw);
    // fromdata accepts any octets; only a point on the curve is a key.
    PKeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return key;
}

// Going through the point drops the private half: the result holds only public data.
PKey publicKeyOf(EVP_PKEY* key) {
    auto point = publicPoint(key);
    return point ? publicKeyFromPoint(*point) : nullptr;
}

bool samePublicKey(EVP_PKEY* a, EVP_PKEY* b) {
    // EVP_PKEY_eq returns 1 only for equal keys; differing keys and errors alike give false.
    return a != nullptr && b != nullptr && EVP_PKEY_eq(a, b) == 1;
}

namespace {

template <typename Object, typename Encode>
std::vector<std::uint8_t> encoded(Object* object, Encode encode) {
    if (object == nullptr) return {};
    // With a null output pointer the encode call allocates the DER itself; it is copied out and
    // freed here.
    unsigned char* der = nullptr;
    const int length = encode(object, &der);
    if (length <= 0 || der == nullptr) return {};
    std::vector<std::uint8_t> out(der, der + length);
    OPENSSL_free(der);
    return out;
}

}  // namespace

std::vector<std::uint8_t> publicKeyInfo(EVP_PKEY* key) {
    return encoded(key, [](EVP_PKEY* k, unsigned char** der) { return i2d_PUBKEY(k, der); });
}

std::vector<std::uint8_t> publicKeyInfo(X509* certificate) {
    // The certificate's own record of its key: encoded without going through the key itself.
    return encoded(certificate == nullptr ? nullptr : X509_get_X509_PUBKEY(certificate),
                   [](X509_PUBKEY* k, unsigned char** der) { return i2d_X509_PUBKEY(k, der); });
}

}  // namespace tervix::platform::ssl
