#include "ProxyExtension/CA/X509Request.h"

#include <openssl/pem.h>

#include "ProxyExtension/CA/X509Builder.h"

namespace tervix::x509 {
namespace ssl = platform::ssl;

Result<std::string> certificateRequestPem(EVP_PKEY* key, std::string_view commonName) {
    auto subject = utf8Name({{NID_commonName, commonName}});
    if (!subject) return subject.error();
    ssl::Request request(X509_REQ_new());
    if (!request || X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_subject_name(request.get(), subject->get()) != 1 || X509_REQ_set_pubkey(request.get(), key) != 1 ||
        X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
        return Error{ssl::lastError("certificate request could not be built")};
    }
    ssl::Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
        return Error{ssl::lastError("certificate request encoding failed")};
    }
    return ssl::memoryBioText(bio.get());
}

}  // namespace tervix::x509
