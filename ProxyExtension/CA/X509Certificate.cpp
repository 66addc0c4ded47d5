#include "ProxyExtension/CA/X509Certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Platform/TLS/EcKey.h"

namespace tervix::x509 {
namespace ssl = platform::ssl;
namespace {

std::optional<std::time_t> toTime(const ASN1_TIME* time) {
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    return ::timegm(&parts);
}

}  // namespace

Result<std::vector<std::uint8_t>> certificateDer(X509* cert) {
    unsigned char* out = nullptr;
    const int length = cert == nullptr ? -1 : i2d_X509(cert, &out);
    if (length <= 0) return Error{ssl::lastError("certificate DER encoding failed")};
    std::vector<std::uint8_t> der(out, out + length);
    OPENSSL_free(out);
    return der;
}

Result<std::string> certificatePem(X509* cert) {
    ssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || cert == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return Error{ssl::lastError("certificate PEM encoding failed")};
    }
    return ssl::memoryBioText(bio.get());
}

Result<ssl::Cert> certificateFromDer(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    ssl::Cert cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!cert || cursor != der.data() + der.size()) return Error{ssl::lastError("not a DER certificate")};
    return cert;
}

Result<ssl::Cert> certificateFromPem(std::string_view pem) {
    ssl::Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    ssl::Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return Error{ssl::lastError("not a PEM certificate")};
    return cert;
}

Result<std::optional<std::vector<std::uint8_t>>> subjectKeyIdentifier(X509* cert) {
    int critical = 0;
    ssl::OctetString value(
        static_cast<ASN1_OCTET_STRING*>(X509_get_ext_d2i(cert, NID_subject_key_identifier, &critical, nullptr)));
    if (!value) {
        if (critical == -1) return std::optional<std::vector<std::uint8_t>>();
        return Error{ssl::lastError("subject key identifier cannot be read")};
    }
    const unsigned char* data = ASN1_STRING_get0_data(value.get());
    return std::optional(std::vector<std::uint8_t>(data, data + ASN1_STRING_length(value.get())));
}

bool certificateMatchesKey(X509* cert, EVP_PKEY* key) {
    return cert != nullptr && ssl::samePublicKey(X509_get0_pubkey(cert), key);
}

std::optional<std::time_t> notAfter(X509* cert) {
    return cert == nullptr ? std::nullopt : toTime(X509_get0_notAfter(cert));
}

std::optional<std::time_t> notBefore(X509* cert) {
    return cert == nullptr ? std::nullopt : toTime(X509_get0_notBefore(cert));
}

bool issuedBy(X509* cert, X509* issuer) {
    if (cert == nullptr || issuer == nullptr || X509_check_issued(issuer, cert) != X509_V_OK) return false;
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const bool verified = key != nullptr && X509_verify(cert, key) == 1;
    ERR_clear_error();
    return verified;
}

}  // namespace tervix::x509
