/*
 * Reads PEM files from disk into owned certificates and keys, clearing OpenSSL's error queue after
 * each read.
 */
#include "Platform/TLS/PEMFiles.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace tervix::platform::ssl {

std::vector<Cert> readCertificates(const std::string& path) {
    std::vector<Cert> certificates;
    Bio file(BIO_new_file(path.c_str(), "r"));
    // A missing file leaves `file` null and the result empty; otherwise reading stops at the first
    // failed read, the end of the file included.
    while (file) {
        Cert cert(PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr));
        if (!cert) break;
        certificates.push_back(std::move(cert));
    }
    ERR_clear_error();  // the end of the file reads as an error
    return certificates;
}

PKey readPrivateKey(const std::string& path) {
    Bio file(BIO_new_file(path.c_str(), "r"));
    PKey key(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key;
}

}  // namespace tervix::platform::ssl
