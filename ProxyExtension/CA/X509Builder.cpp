#include "ProxyExtension/CA/X509Builder.h"

#include "ProxyExtension/CA/X509Digest.h"

namespace tervix::x509 {
namespace ssl = platform::ssl;
namespace {

Result<ssl::Extension> encoded(int nid, bool critical, void* value, std::string_view what) {
    ssl::Extension extension(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
    if (!extension) return Error{ssl::lastError(std::string(what) + " extension encoding failed")};
    return extension;
}

ssl::OctetString octets(std::span<const std::uint8_t> bytes) {
    ssl::OctetString out(ASN1_OCTET_STRING_new());
    if (out && ASN1_OCTET_STRING_set(out.get(), bytes.data(), static_cast<int>(bytes.size())) != 1) out.reset();
    return out;
}

}  // namespace

Result<ssl::Name> utf8Name(std::initializer_list<std::pair<int, std::string_view>> entries) {
    ssl::Name name(X509_NAME_new());
    if (!name) return Error{ssl::lastError("name allocation failed")};
    for (const auto& [nid, value] : entries) {
        // A plain ASN.1 type (not an MBSTRING flag) stores the bytes as that type unchanged.
        if (X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(value.data()),
                                       static_cast<int>(value.size()), -1, 0) != 1) {
            return Error{ssl::lastError("name entry rejected")};
        }
    }
    return name;
}

Result<std::vector<std::uint8_t>> randomSerial() {
    auto bytes = randomBytes(20);
    if (!bytes) return Error{ssl::lastError("random generator failed")};
    (*bytes)[0] &= 0x7f;
    return std::move(*bytes);
}

Result<ssl::Extension> basicConstraints(bool ca, std::optional<long> pathLength, bool critical) {
    ssl::BasicConstraints value(BASIC_CONSTRAINTS_new());
    if (!value) return Error{ssl::lastError("basic constraints allocation failed")};
    value->ca = ca ? 0xff : 0;
    if (pathLength) {
        value->pathlen = ASN1_INTEGER_new();
        if (value->pathlen == nullptr || ASN1_INTEGER_set(value->pathlen, *pathLength) != 1) {
            return Error{ssl::lastError("path length encoding failed")};
        }
    }
    return encoded(NID_basic_constraints, critical, value.get(), "basic constraints");
}

Result<ssl::Extension> keyUsage(std::initializer_list<int> bits, bool critical) {
    ssl::BitString value(ASN1_BIT_STRING_new());
    if (!value) return Error{ssl::lastError("key usage allocation failed")};
    for (int bit : bits) {
        if (ASN1_BIT_STRING_set_bit(value.get(), bit, 1) != 1) return Error{ssl::lastError("key usage bit failed")};
    }
    return encoded(NID_key_usage, critical, value.get(), "key usage");
}

Result<ssl::Extension> extendedKeyUsageServerAuth() {
    ssl::ObjectList value(sk_ASN1_OBJECT_new_null());
    if (!value || sk_ASN1_OBJECT_push(value.get(), OBJ_nid2obj(NID_server_auth)) == 0) {
        return Error{ssl::lastError("extended key usage allocation failed")};
    }
    return encoded(NID_ext_key_usage, false, value.get(), "extended key usage");
}

Result<ssl::Extension> subjectAltNameDns(std::string_view host) {
    ssl::GeneralNames names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!names || name == nullptr || text == nullptr ||
        ASN1_STRING_set(text, host.data(), static_cast<int>(host.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_IA5STRING_free(text);
        return Error{ssl::lastError("subject alternative name allocation failed")};
    }
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
        GENERAL_NAME_free(name);
        return Error{ssl::lastError("subject alternative name allocation failed")};
    }
    return encoded(NID_subject_alt_name, false, names.get(), "subject alternative name");
}

Result<ssl::Extension> subjectKeyIdentifierExtension(std::span<const std::uint8_t> id) {
    ssl::OctetString value = octets(id);
    if (!value) return Error{ssl::lastError("subject key identifier allocation failed")};
    return encoded(NID_subject_key_identifier, false, value.get(), "subject key identifier");
}

Result<ssl::Extension> authorityKeyIdentifier(std::optional<std::span<const std::uint8_t>> keyId) {
    ssl::AuthorityKeyId value(AUTHORITY_KEYID_new());
    if (!value) return Error{ssl::lastError("authority key identifier allocation failed")};
    if (keyId) {
        value->keyid = octets(*keyId).release();
        if (value->keyid == nullptr) return Error{ssl::lastError("authority key identifier allocation failed")};
    }
    return encoded(NID_authority_key_identifier, false, value.get(), "authority key identifier");
}

Result<ssl::Cert> signCertificate(const CertificateFields& fields, EVP_PKEY* signingKey) {
    ssl::Cert cert(X509_new());
    if (!cert) return Error{ssl::lastError("certificate allocation failed")};
    ssl::BigNum serialNumber(BN_bin2bn(fields.serial.data(), static_cast<int>(fields.serial.size()), nullptr));
    ssl::Integer serial(serialNumber ? BN_to_ASN1_INTEGER(serialNumber.get(), nullptr) : nullptr);
    if (!serial || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_set_serialNumber(cert.get(), serial.get()) != 1 || X509_set_issuer_name(cert.get(), fields.issuer) != 1 ||
        X509_set_subject_name(cert.get(), fields.subject) != 1 ||
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), fields.notBefore) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), fields.notAfter) == nullptr ||
        X509_set_pubkey(cert.get(), fields.publicKey) != 1) {
        return Error{ssl::lastError("certificate fields rejected")};
    }
    for (const auto& extension : fields.extensions) {
        if (X509_add_ext(cert.get(), extension.get(), -1) != 1) return Error{ssl::lastError("extension rejected")};
    }
    if (X509_sign(cert.get(), signingKey, EVP_sha256()) <= 0)
        return Error{ssl::lastError("certificate signing failed")};
    return cert;
}

}  // namespace tervix::x509
