// QUICExtractor::serverName on the client Initial of RFC 9001 A.2 against the bare OpenSSL work
// that reading it needs: one HKDF extract, four HKDF expands, one AES-ECB block and one AES-GCM
// open of the same payload. Counter "ratio": ours over the bare work (goal: at most 2.0).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Extension/QUICExtractor.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the RFC 9001 A.2 fixture as hex text once and converts it to bytes; the function-local
// static shares that one buffer between the name check, the extractor runs and the baseline.
const Bytes& packet() {
    static const Bytes bytes = [] {
        std::ifstream in(tervix::testing::sourceDir() + "/tests/Extension/fixtures/rfc9001-a2-client-initial.hex");
        const std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return tervix::testing::fromHex(hex);
    }();
    return bytes;
}

// Fetches the HKDF implementation once and keeps it for the process, so each derive call times
// only the context and the derivation, not the provider lookup.
EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

// Runs one HKDF step with SHA-256. The mode chooses extract or expand, and salt and info are added
// only when non-empty: extract calls pass no info and expand calls pass no salt. The six slots
// hold mode, digest, key, salt, info and the end marker. It throws when the derivation fails.
Bytes derive(int mode, const Bytes& key, const Bytes& salt, const Bytes& info, size_t length) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf());
    // The digest name is a mutable array because the parameter constructor takes a non-const char
    // pointer; a size of 0 makes OpenSSL measure it with strlen.
    char digest[] = "SHA256";
    std::array<OSSL_PARAM, 6> params{};
    size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size());
    if (!salt.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(length);
    if (EVP_KDF_derive(ctx, out.data(), out.size(), params.data()) != 1) throw std::runtime_error("hkdf");
    EVP_KDF_CTX_free(ctx);
    return out;
}

// The OpenSSL calls alone, with every input that does not need them (labels, sample, nonce
// layout, additional data) prepared up front.
struct Baseline {
    const Bytes salt = tervix::testing::fromHex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
    const Bytes dcid = tervix::testing::fromHex("8394c8f03e515708");
    const Bytes clientIn = tervix::testing::fromHex("00200f746c73313320636c69656e7420696e00");
    const Bytes quicKey = tervix::testing::fromHex("00100e746c7331332071756963206b657900");
    const Bytes quicIv = tervix::testing::fromHex("000c0d746c733133207175696320697600");
    const Bytes quicHp = tervix::testing::fromHex("00100d746c733133207175696320687000");
    const Bytes aad = tervix::testing::fromHex("c300000001088394c8f03e5157080000449e00000002");
    const EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    const EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);

    size_t run() const {
        const Bytes& p = packet();
        // The steps form a chain. Extracting from dcid with the fixed salt gives a 32-byte secret.
        // Expanding that gives the 32-byte client secret, and the key (16), nonce (12) and hp key
        // (16) are all expanded from client.
        const Bytes initial = derive(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, {}, 32);
        const Bytes client = derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, initial, {}, clientIn, 32);
        const Bytes key = derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, client, {}, quicKey, 16);
        Bytes nonce = derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, client, {}, quicIv, 12);
        const Bytes hp = derive(EVP_KDF_HKDF_MODE_EXPAND_ONLY, client, {}, quicHp, 16);

        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::array<std::uint8_t, 32> mask{};
        int len = 0;
        // Padding is turned off so that a single 16-byte update emits the whole encrypted block at
        // once, with no final call.
        EVP_EncryptInit_ex2(ctx, ecb, hp.data(), nullptr, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, mask.data(), &len, p.data() + 22, 16);
        EVP_CIPHER_CTX_free(ctx);

        // The nonce is copied rather than const so this byte can be changed in place before
        // decryption.
        nonce[11] ^= 2;
        const size_t cipherLength = p.size() - 22 - 16;
        Bytes plain(cipherLength + 16);
        ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex2(ctx, gcm, key.data(), nonce.data(), nullptr);
        // A null output buffer makes this update feed the additional data only.
        EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
        EVP_DecryptUpdate(ctx, plain.data(), &len, p.data() + 22, static_cast<int>(cipherLength));
        // The tag is the last 16 bytes of the packet, which is why cipherLength leaves them out.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(p.data() + p.size() - 16));
        int last = 0;
        // The final call checks the tag. A failed check throws, so the baseline cannot look fast
        // by skipping authentication.
        const int ok = EVP_DecryptFinal_ex(ctx, plain.data() + len, &last);
        EVP_CIPHER_CTX_free(ctx);
        if (ok != 1) throw std::runtime_error("baseline failed to authenticate A.2");
        // Mixes the plaintext length with one mask byte so the result depends on both the
        // header-protection and decryption steps.
        return plain.size() + mask[0];
    }
};

// Times a run of calls with steady_clock, so wall-clock adjustments during the run do not affect
// the result.
template <typename F>
double secondsFor(int rounds, F&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i)
        work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Within each iteration the two sides run back to back, 200 calls each, so load on the machine
// falls on both alike.
void BM_QUICInitialAgainstBareOpenSSL(benchmark::State& state) {
    const Baseline baseline;
    const Bytes& p = packet();
    // Skips the benchmark when the extractor does not return the expected name, so no timing is
    // reported for a failing path.
    if (tervix::QUICExtractor::serverName(p) != "example.com") {
        state.SkipWithError("A.2 gives no name");
        return;
    }
    constexpr int kRounds = 200;
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        ours += secondsFor(kRounds, [&] { benchmark::DoNotOptimize(tervix::QUICExtractor::serverName(p)); });
        theirs += secondsFor(kRounds, [&] { benchmark::DoNotOptimize(baseline.run()); });
    }
    // With 50 iterations there are 10000 calls per side. If ours totals 0.05 s, tervix_us is 5.
    const double runs = static_cast<double>(state.iterations()) * kRounds;
    state.counters["tervix_us"] = ours * 1e6 / runs;
    state.counters["openssl_us"] = theirs * 1e6 / runs;
    state.counters["ratio"] = ours / theirs;
}

BENCHMARK(BM_QUICInitialAgainstBareOpenSSL)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
