#include "tests/Extension/QuicPackets.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "Extension/QUICExtractor.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/Hex.h"
#include "tests/support/TempDir.h"

namespace tervix::testing::quic {

Bytes readHexFixture(const std::string& name) {
    return testing::fromHex(testing::readFile(tervix::testing::sourceDir() + "/tests/Extension/fixtures/" + name));
}

Bytes a2CryptoFrame() {
    return testing::fromHex(
        "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
        "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
        "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
        "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
        "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
        "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
        "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
        "75300901100f088394c8f03e51570806048000ffff");
}

Bytes a2ClientHello() {
    const Bytes frame = a2CryptoFrame();
    return Bytes(frame.begin() + 4, frame.end());  // type, offset 0, two-byte length
}

void appendVarInt(Bytes& out, std::uint64_t value, size_t length) {
    if (length == 0) length = value < 64 ? 1 : value < 16384 ? 2 : value < (1U << 30) ? 4 : 8;
    const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xC0;
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
        if (i == 0) byte = (byte & 0x3F) | prefix;
        out.push_back(byte);
    }
}

Bytes cryptoFrame(std::uint64_t offset, const Bytes& data) {
    Bytes frame{0x06};
    appendVarInt(frame, offset);
    appendVarInt(frame, data.size());
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Bytes seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + 16);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size()) != 1)
        throw std::runtime_error("AES-GCM seal failed");
    return out;
}

Bytes ecb(const Bytes& key, const std::uint8_t* block) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    Bytes out(32);
    int n = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_EncryptUpdate(ctx.get(), out.data(), &n, block, 16) != 1)
        throw std::runtime_error("AES-ECB failed");
    out.resize(16);
    return out;
}

}  // namespace

Bytes protect(const InitialPacket& packet) {
    const auto keys = QUICExtractor::deriveClientInitialKeys(packet.destinationConnectionID);
    if (!keys) throw std::runtime_error("no keys");
    Bytes plaintext = packet.frames;
    if (plaintext.size() < packet.payloadLength) plaintext.resize(packet.payloadLength, 0x00);

    const size_t pnLength = packet.packetNumberLength;
    Bytes header{static_cast<std::uint8_t>(0xC0 | (pnLength - 1)), 0x00, 0x00, 0x00, 0x01};
    header.push_back(static_cast<std::uint8_t>(packet.destinationConnectionID.size()));
    header.insert(header.end(), packet.destinationConnectionID.begin(), packet.destinationConnectionID.end());
    header.push_back(static_cast<std::uint8_t>(packet.sourceConnectionID.size()));
    header.insert(header.end(), packet.sourceConnectionID.begin(), packet.sourceConnectionID.end());
    appendVarInt(header, packet.token.size());
    header.insert(header.end(), packet.token.begin(), packet.token.end());
    appendVarInt(header, pnLength + plaintext.size() + 16, 2);
    const size_t pnOffset = header.size();
    for (size_t i = 0; i < pnLength; ++i)
        header.push_back(static_cast<std::uint8_t>(packet.packetNumber >> (8 * (pnLength - 1 - i))));

    Bytes nonce(keys->iv.begin(), keys->iv.end());
    for (size_t i = 0; i < 8; ++i)
        nonce[11 - i] ^= static_cast<std::uint8_t>(packet.packetNumber >> (8 * i));
    const Bytes key(keys->key.begin(), keys->key.end());
    const Bytes sealed = seal(key, nonce, header, plaintext);

    Bytes out = header;
    out.insert(out.end(), sealed.begin(), sealed.end());
    const Bytes mask = ecb(Bytes(keys->hp.begin(), keys->hp.end()), out.data() + pnOffset + 4);
    out[0] ^= mask[0] & 0x0F;
    for (size_t i = 0; i < pnLength; ++i)
        out[pnOffset + i] ^= mask[1 + i];
    return out;
}

}  // namespace tervix::testing::quic
