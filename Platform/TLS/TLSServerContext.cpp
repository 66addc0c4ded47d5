#include "Platform/TLS/TLSServerContext.h"

#include <openssl/err.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {
namespace {

Context makeServerContext() {
    Context context(SSL_CTX_new(TLS_server_method()));
    if (!context) return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // Resumption off on both roads: no tickets (TLS 1.2 and 1.3) and no server-side cache.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

// One identity's context. The entry holds the identity's objects, so their addresses, which
// are the key, cannot come back as another identity while it lives.
struct IdentityContext {
    Cert leaf;
    PKey key;
    std::vector<Cert> chain;
    Context context;

    [[nodiscard]] bool presents(X509* otherLeaf, EVP_PKEY* otherKey, std::span<X509* const> otherChain) const {
        return leaf.get() == otherLeaf && key.get() == otherKey &&
               std::equal(chain.begin(), chain.end(), otherChain.begin(), otherChain.end(),
                          [](const Cert& mine, X509* theirs) { return mine.get() == theirs; });
    }
};

constexpr size_t kKeptIdentities = 64;

Context makeIdentityContext(X509* leaf, EVP_PKEY* key, std::span<X509* const> chain) {
    Context context = makeServerContext();
    // With the certificate in place first, taking the key checks that the two belong together.
    if (!context || SSL_CTX_use_certificate(context.get(), leaf) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), key) != 1) {
        return nullptr;
    }
    for (X509* cert : chain) {
        if (cert == nullptr || SSL_CTX_add1_chain_cert(context.get(), cert) != 1) return nullptr;
    }
    return context;
}

Context shareContext(SSL_CTX* context) {
    SSL_CTX_up_ref(context);
    return Context(context);
}

}  // namespace

Context serverContextFor(X509* leaf, EVP_PKEY* key, std::span<X509* const> chain) {
    if (leaf == nullptr || key == nullptr) return nullptr;
    static std::mutex mutex;
    static auto* const kept = new std::vector<IdentityContext>();  // the one used last at the back
    {
        std::lock_guard lock(mutex);
        const auto found = std::find_if(kept->begin(), kept->end(),
                                        [&](const IdentityContext& entry) { return entry.presents(leaf, key, chain); });
        if (found != kept->end()) {
            std::rotate(found, found + 1, kept->end());
            return shareContext(kept->back().context.get());
        }
    }
    Context made = makeIdentityContext(leaf, key, chain);
    ERR_clear_error();
    if (!made) return nullptr;
    IdentityContext entry{share(leaf), share(key), {}, shareContext(made.get())};
    for (X509* cert : chain)
        entry.chain.push_back(share(cert));
    std::lock_guard lock(mutex);
    if (kept->size() >= kKeptIdentities) kept->erase(kept->begin());
    kept->push_back(std::move(entry));
    return made;
}

}  // namespace tervix::platform::ssl
