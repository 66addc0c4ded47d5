#pragma once

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::tls {

// The TLS server code's names for the shared OpenSSL owners.
using SSLContextPtr = ssl::Context;
using SSLPtr = ssl::Connection;
using X509Ptr = ssl::Cert;
using PKeyPtr = ssl::PKey;
using BIOPtr = ssl::Bio;

}  // namespace tervix::platform::tls
