// Cost of a host's TLS identity from the device CA: a new host (one leaf minted and signed)
// and a cached one, next to a baseline of one ECDSA P-256 signature plus the DER encoding of
// a comparable certificate made with plain OpenSSL calls.
#include <benchmark/benchmark.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/TLS/EcKey.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;
namespace ssl = platform::ssl;

// Drops every entry so log formatting and output stay out of the timings.
class DiscardingSink final : public platform::LogSink {
public:
    void write(const platform::LogEntry&) override {}
};

struct Fixture {
    // Members start in declaration order, so the sandbox exists before TervixCA and outlives it.
    // Any truthy result from ensureCA aborts the whole run.
    Fixture() : ca([](const platform::Logger&) { return std::nullopt; }) {
        platform::setLogSink(std::make_shared<DiscardingSink>());
        if (ca.ensureCA()) std::abort();
    }
    testing::Sandbox sandbox;
    TervixCA ca;
};

// One function-local static is shared by both secIdentity benchmarks. The cached-host run may
// therefore see a CA that has already minted many new-host leaves.
Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// The extension is built from its config string and attached at the end. The local copy is then
// freed, since X509_add_ext stores its own duplicate.
void addExtension(X509* cert, X509V3_CTX* context, int nid, const char* value) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Both keys and the self-signed issuer are made once before the loop. Only the leaf's building,
// signing and encoding is timed.
void BM_BaselineSignAndEncode(benchmark::State& state) {
    auto caKey = ssl::generateP256();
    auto leafKey = ssl::generateP256();
    ssl::Cert issuer(X509_new());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(issuer.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tervix Device CA"), -1, -1, 0);
    X509_set_pubkey(issuer.get(), caKey.get());
    X509_sign(issuer.get(), caKey.get(), EVP_sha256());
    for (auto _ : state) {
        ssl::Cert cert(X509_new());
        X509_set_version(cert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1234567);
        X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("api.openai.com"), -1, -1, 0);
        const std::time_t now = std::time(nullptr);
        // The validity window opens 300 s in the past and closes 604800 s (7 days) ahead.
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 300);
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + 604800);
        X509_set_pubkey(cert.get(), leafKey.get());
        X509V3_CTX context;
        // Giving the context both issuer and subject lets the "hash" subject key identifier be
        // computed from the leaf's public key.
        X509V3_set_ctx(&context, issuer.get(), cert.get(), nullptr, nullptr, 0);
        addExtension(cert.get(), &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), &context, NID_key_usage, "digitalSignature,keyEncipherment");
        addExtension(cert.get(), &context, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), &context, NID_subject_alt_name, "DNS:api.openai.com");
        addExtension(cert.get(), &context, NID_subject_key_identifier, "hash");
        X509_sign(cert.get(), caKey.get(), EVP_sha256());
        // With der null, i2d_X509 allocates the buffer itself, and OPENSSL_free releases it each
        // iteration.
        unsigned char* der = nullptr;
        benchmark::DoNotOptimize(i2d_X509(cert.get(), &der));
        OPENSSL_free(der);
    }
}
BENCHMARK(BM_BaselineSignAndEncode);

void BM_SecIdentityNewHost(benchmark::State& state) {
    auto& ca = fixture().ca;
    // The counter gives every iteration a distinct host (h1.example.com, h2.example.com, …), so no
    // request repeats an earlier one.
    long counter = 0;
    for (auto _ : state) {
        auto identity = ca.secIdentity("h" + std::to_string(++counter) + ".example.com");
        if (!identity) state.SkipWithError("no identity");
        benchmark::DoNotOptimize(identity);
    }
}
BENCHMARK(BM_SecIdentityNewHost);

void BM_SecIdentityCachedHost(benchmark::State& state) {
    auto& ca = fixture().ca;
    // This one untimed call before the loop means every timed call asks for a host the CA has
    // already been asked for.
    if (!ca.secIdentity("api.openai.com")) state.SkipWithError("no identity");
    for (auto _ : state) {
        auto identity = ca.secIdentity("api.openai.com");
        benchmark::DoNotOptimize(identity);
    }
}
BENCHMARK(BM_SecIdentityCachedHost);

}  // namespace

BENCHMARK_MAIN();
