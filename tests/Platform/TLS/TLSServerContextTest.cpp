/*
 * Tests that serverContextFor keeps one SSL_CTX per identity, meaning a leaf certificate, a key
 * and an extra chain. Asking again with the same arguments returns the same context pointer, while
 * a different chain gets a different context. A key that does not match the leaf, or a null leaf,
 * gives an empty Context. chainOf reads back the chain a context presents.
 */
#include "Platform/TLS/TLSServerContext.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/TLS/PEMFiles.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace tervix::platform::ssl {
namespace {

// The pointers are borrowed from the context's own stack; an empty result means the call failed or
// no chain was set.
std::vector<X509*> chainOf(SSL_CTX* context) {
    STACK_OF(X509)* chain = nullptr;
    std::vector<X509*> out;
    if (SSL_CTX_get0_chain_certs(context, &chain) != 1 || chain == nullptr) return out;
    for (int i = 0; i < sk_X509_num(chain); ++i)
        out.push_back(sk_X509_value(chain, i));
    return out;
}

// A kept context serves only the very identity it was made for: the same leaf with another key
// or another chain gets a context of its own, or none when the key is not the leaf's.
TEST(TLSServerContext, EachIdentityGetsAContextPresentingExactlyIt) {
    testing::TempDir dir;
    ASSERT_TRUE(testing::makeTestCertificates(dir.path()));
    const auto leaf = readCertificates(dir / "leaf.pem");
    const auto viaIntermediate = readCertificates(dir / "leaf-via-intermediate.pem");
    const auto intermediate = readCertificates(dir / "intermediate.pem");
    const PKey key = readPrivateKey(dir / "leaf.key");
    const PKey otherKey = readPrivateKey(dir / "ca.key");
    ASSERT_TRUE(!leaf.empty() && !viaIntermediate.empty() && !intermediate.empty() && key && otherKey);

    const Context plain = serverContextFor(leaf[0].get(), key.get(), {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(SSL_CTX_get0_certificate(plain.get()), leaf[0].get());
    EXPECT_TRUE(chainOf(plain.get()).empty());
    // The same leaf, key and empty chain return the very same context.
    EXPECT_EQ(serverContextFor(leaf[0].get(), key.get(), {}).get(), plain.get());

    std::vector<X509*> chain = {intermediate[0].get()};
    const Context chained = serverContextFor(viaIntermediate[0].get(), key.get(), chain);
    ASSERT_TRUE(chained);
    EXPECT_NE(chained.get(), plain.get());
    EXPECT_EQ(SSL_CTX_get0_certificate(chained.get()), viaIntermediate[0].get());
    // Compared by pointer, so the context must present the exact X509 objects passed in.
    EXPECT_EQ(chainOf(chained.get()), chain);
    // Only the chain differs from plain, and that alone is enough to get a separate context.
    const Context sameLeafWithAChain = serverContextFor(leaf[0].get(), key.get(), chain);
    ASSERT_TRUE(sameLeafWithAChain);
    EXPECT_NE(sameLeafWithAChain.get(), plain.get());

    // The key from ca.key does not belong to the leaf, so no context is made.
    EXPECT_FALSE(serverContextFor(leaf[0].get(), otherKey.get(), {}));
    EXPECT_FALSE(serverContextFor(nullptr, key.get(), {}));
}

}  // namespace
}  // namespace tervix::platform::ssl
