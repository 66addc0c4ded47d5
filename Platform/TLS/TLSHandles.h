#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace tervix::platform::tls {

// Owners of the OpenSSL objects the TLS server code holds.
template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

using SSLContextPtr = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using SSLPtr = std::unique_ptr<SSL, FreeWith<SSL_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, FreeWith<BIO_free_all>>;

}  // namespace tervix::platform::tls
