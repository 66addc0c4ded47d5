/*
 * Checks SNIExtractor, which reads the server name out of the first bytes a TLS client sends.
 * Inputs come from published handshake examples, from buildHello, from a hand-written hello split
 * over two records, and from real openssl and curl clients caught on loopback by HelloCatcher.
 * buildHello writes a ClientHello record and can make single fields wrong on request. Besides
 * serverName, the tests cover helloIncomplete and helloExtent, which say whether waiting for more
 * bytes could complete the message, and parseClientHello, which reads a bare handshake message
 * such as the one in a QUIC CRYPTO frame.
 */
#include "Shared/SNIExtractor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ClientHellos.h"
#include "tests/support/Hex.h"

namespace tervix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text) {
    return testing::fromHex(text);
}

// RFC 8448 section 3: the ClientHello record of the simple 1-RTT handshake.
const Bytes kRfc8448Record =
    hex("16 03 01 00 c4 01 00 00 c0 03 03 cb 34 ec b1 e7 81 63 ba 1c 38 c6 da cb 19 6a 6d ff a2 1a 8d 99 12 ec 18 a2 ef"
        "62 83 02 4d ec e7 00 00 06 13 01 13 03 13 02 01 00 00 91 00 00 00 0b 00 09 00 00 06 73 65 72 76 65 72 ff 01"
        "00 01 00 00 0a 00 14 00 12 00 1d 00 17 00 18 00 19 01 00 01 01 01 02 01 03 01 04 00 23 00 00 00 33 00"
        "26 00 24 00 1d 00 20 99 38 1d e5 60 e4 bd 43 d2 3d 8e 43 5a 7d ba fe b3 c0 6e 51 c1 3c ae 4d 54 13 69"
        "1e 52 9a af 2c 00 2b 00 03 02 03 04 00 0d 00 20 00 1e 04 03 05 03 06 03 02 03 08 04 08 05 08 06 04 01"
        "05 01 06 01 02 01 04 02 05 02 06 02 02 02 00 2d 00 02 01 01 00 1c 00 02 40 01");

// RFC 9001 appendix A.2: the CRYPTO frame of the client Initial (type, offset, length, then
// the ClientHello handshake message).
const Bytes kRfc9001CryptoFrame =
    hex("060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
        "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
        "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
        "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
        "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
        "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
        "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
        "75300901100f088394c8f03e51570806048000ffff");

// Writes the value high byte first, as TLS lengths are written. Bits above 16 are lost in the
// casts.
void put16(Bytes& out, size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// An extension's type and body. buildHello writes its length from the body's size.
struct Extension {
    std::uint16_t type;
    Bytes body;
};

// Builds a server_name extension body: a two-byte list length, then for each entry a one-byte name
// type, a two-byte name length and the name. For example, {0, "ab"} gives 00 05 00 00 02 61 62.
Bytes serverNameBody(const std::vector<std::pair<std::uint8_t, Bytes>>& entries) {
    Bytes list;
    for (const auto& [type, name] : entries) {
        list.push_back(type);
        put16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes body;
    put16(body, list.size());
    body.insert(body.end(), list.begin(), list.end());
    return body;
}

Bytes nameBytes(std::string_view name) {
    return Bytes(name.begin(), name.end());
}

// A ClientHello record with the given extensions; the hooks corrupt single fields.
struct HelloShape {
    // Placed after the fixed hello fields; serverName has to walk past those fields to reach them.
    std::vector<Extension> extensions;
    // 1 is a ClientHello; any other value makes the message some other handshake type.
    std::uint8_t handshakeType = 1;
    // Each optional changes only the declared length. The bytes written stay 32, 4 and 1, so a
    // larger value points past the data.
    std::optional<std::uint8_t> sessionIdLength;
    std::optional<std::uint16_t> cipherSuitesLength;
    std::optional<std::uint8_t> compressionLength;
    // Overrides the length in the record header, leaving the record's contents as they are.
    std::optional<std::uint16_t> recordLength;
    // Bytes dropped from the end after every length has been written, so the lengths claim more
    // than is present.
    size_t truncateBy = 0;
};

// Writes version 03 03, 32 random bytes, a 32-byte session id, two TLS 1.3 cipher suites, one null
// compression method and the extension block. These are wrapped in a four-byte handshake header
// and then a five-byte record header.
Bytes buildHello(const HelloShape& shape) {
    Bytes body = {0x03, 0x03};
    body.insert(body.end(), 32, 0xab);
    body.push_back(shape.sessionIdLength.value_or(32));
    body.insert(body.end(), 32, 0xcd);
    put16(body, shape.cipherSuitesLength.value_or(4));
    body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
    body.push_back(shape.compressionLength.value_or(1));
    body.push_back(0);
    Bytes extensions;
    for (const auto& extension : shape.extensions) {
        put16(extensions, extension.type);
        put16(extensions, extension.body.size());
        extensions.insert(extensions.end(), extension.body.begin(), extension.body.end());
    }
    put16(body, extensions.size());
    body.insert(body.end(), extensions.begin(), extensions.end());

    // The top length byte stays zero, which holds as long as bodies stay under 64 KiB, as they do
    // here.
    Bytes handshake = {shape.handshakeType, 0, 0, 0};
    handshake[2] = static_cast<std::uint8_t>(body.size() >> 8);
    handshake[3] = static_cast<std::uint8_t>(body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());

    // Content type 22 (handshake) with legacy version 3.1 ahead of the two-byte length.
    Bytes record = {22, 3, 1};
    put16(record, shape.recordLength.value_or(static_cast<std::uint16_t>(handshake.size())));
    record.insert(record.end(), handshake.begin(), handshake.end());
    record.resize(record.size() - shape.truncateBy);
    return record;
}

// Applies the edit to a default shape before building, so each case changes only the field it
// names.
template <typename Edit>
Bytes hello(std::vector<Extension> extensions, Edit edit) {
    HelloShape shape;
    shape.extensions = std::move(extensions);
    edit(shape);
    return buildHello(shape);
}

Bytes hello(std::vector<Extension> extensions) {
    return hello(std::move(extensions), [](HelloShape&) {});
}

// Type 43 is supported_versions, listing TLS 1.3 (03 04). Type 16 is ALPN, offering "h2". Both are
// used to put other extensions ahead of server_name.
const Extension kSupportedVersions{43, {0x02, 0x03, 0x04}};
const Extension kAlpn{16, {0x00, 0x03, 0x02, 'h', '2'}};

TEST(SNIExtractor, TableOfRecords) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    // A name placed last, so each corrupted length in front of it must stop the parse before the
    // name is reached.
    const Extension late{0, serverNameBody({{0, nameBytes("late.example")}})};
    const auto plain = hello({{0, serverNameBody({{0, nameBytes("api.example.com")}})}});
    Bytes notHandshake = plain;
    // 23 is the application-data content type.
    notHandshake[0] = 23;
    // The name rules these rows show: a name must be non-empty, valid UTF-8 with no raw non-ASCII
    // bytes and no control bytes, with no empty label, no trailing dot and labels of at most 63
    // octets. Letter case and underscores are kept as sent. A record header claiming more than is
    // present gives nothing even when the name itself is there.
    const std::vector<Case> cases = {
        {"RFC 8448 ClientHello record", kRfc8448Record, "server"},
        {"plain record", plain, "api.example.com"},
        {"first byte not 22", notHandshake, std::nullopt},
        {"record longer than the bytes, name present", hello({late}, [](HelloShape& s) { s.recordLength = 0x0400; }),
         std::nullopt},
        {"handshake type 2", hello({late}, [](HelloShape& s) { s.handshakeType = 2; }), std::nullopt},
        {"session id past the data", hello({late}, [](HelloShape& s) { s.sessionIdLength = 255; }), std::nullopt},
        {"cipher suites past the data", hello({late}, [](HelloShape& s) { s.cipherSuitesLength = 0xfff0; }),
         std::nullopt},
        {"compression methods past the data", hello({late}, [](HelloShape& s) { s.compressionLength = 255; }),
         std::nullopt},
        {"server_name after other extensions", hello({kSupportedVersions, kAlpn, late}), "late.example"},
        {"data ends inside the server_name extension", hello({kAlpn, late}, [](HelloShape& s) { s.truncateBy = 3; }),
         std::nullopt},
        {"non-host_name entry before host_name",
         hello({{0, serverNameBody({{7, nameBytes("xx")}, {0, nameBytes("second.example")}})}}), "second.example"},
        {"letter case kept as sent", hello({{0, serverNameBody({{0, nameBytes("API.Example_1-a.COM")}})}}),
         "API.Example_1-a.COM"},
        {"zero-length host name", hello({{0, serverNameBody({{0, {}}})}}), std::nullopt},
        {"invalid UTF-8", hello({{0, serverNameBody({{0, {'a', 0xc3, 0x28}}})}}), std::nullopt},
        {"raw UTF-8 is not a host name", hello({{0, serverNameBody({{0, nameBytes("Bücher.example")}})}}),
         std::nullopt},
        {"control byte",
         hello({{0, serverNameBody({{0, nameBytes("a\x16"
                                                  "b.example")}})}}),
         std::nullopt},
        {"empty label", hello({{0, serverNameBody({{0, nameBytes("a..example")}})}}), std::nullopt},
        {"trailing dot", hello({{0, serverNameBody({{0, nameBytes("example.com.")}})}}), std::nullopt},
        {"64-octet label", hello({{0, serverNameBody({{0, nameBytes(std::string(64, 'a') + ".com")}})}}), std::nullopt},
        {"63-octet label", hello({{0, serverNameBody({{0, nameBytes(std::string(63, 'a') + ".com")}})}}),
         std::string(63, 'a') + ".com"},
        {"empty server-name list", hello({{0, {0x00, 0x00}}}), std::nullopt},
        {"no server_name at all", hello({kSupportedVersions}), std::nullopt},
        {"header only", Bytes{22, 3, 1, 0, 0}, std::nullopt},
        {"nothing", Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The label names the failing row.
        EXPECT_EQ(SNIExtractor::serverName(c.bytes), c.expected) << c.what;
    }
}

// A 70-byte ClientHello for "claude.ai" sent as two records, cut after "clau".
const Bytes kSplitClaudeHello =
    hex("16 03 01 00 3c 01 00 00 3d 03 03 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72 72"
        "72 72 72 72 72 72 72 72 00 00 02 13 01 01 00 00 12 00 00 00 0e 00 0c 00 00 09 63 6c 61 75"
        "16 03 01 00 05 64 65 2e 61 69");

TEST(SNIExtractor, HelloSplitOverRecordsIsJoinedBeforeTheNameIsRead) {
    // The first record's 60-byte payload holds the 4-byte handshake header, which declares 0x3d =
    // 61 body bytes, and 56 of them. The five missing bytes, "de.ai", arrive in the second,
    // 10-byte record, for 65 + 10 = 75 bytes in all.
    ASSERT_EQ(kSplitClaudeHello.size(), 75u);
    EXPECT_EQ(SNIExtractor::serverName(kSplitClaudeHello), "claude.ai");
    EXPECT_FALSE(SNIExtractor::helloIncomplete(kSplitClaudeHello));
    // What follows the message (the client's next record) is not part of it.
    Bytes followed = kSplitClaudeHello;
    // A change_cipher_spec record (type 20) after the message: it is not joined onto the hello.
    followed.insert(followed.end(), {20, 3, 3, 0, 1, 1});
    EXPECT_EQ(SNIExtractor::serverName(followed), "claude.ai");

    // Cut inside or before the second record: the first record alone holds no whole name.
    for (const size_t keep : {size_t{65}, size_t{70}, size_t{72}, size_t{74}}) {
        // 65 keeps exactly the first record, 70 adds the second header with no payload, and 72 and
        // 74 keep two and four of its five bytes. Every cut leaves the message short, so more
        // bytes are still wanted.
        const Bytes cut(kSplitClaudeHello.begin(), kSplitClaudeHello.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_EQ(SNIExtractor::serverName(cut), std::nullopt) << keep;
        EXPECT_TRUE(SNIExtractor::helloIncomplete(cut)) << keep;
    }
    // A second record of another content type ends the message where it is.
    Bytes alert(kSplitClaudeHello.begin(), kSplitClaudeHello.begin() + 65);
    // An alert record (type 21) cannot continue a handshake. The message ends short there, and
    // waiting would not help, so the hello is not reported incomplete.
    alert.insert(alert.end(), {21, 3, 1, 0, 5, 'd', 'e', '.', 'a', 'i'});
    EXPECT_EQ(SNIExtractor::serverName(alert), std::nullopt);
    EXPECT_FALSE(SNIExtractor::helloIncomplete(alert));

    // One record per byte of the message.
    const Bytes whole = hello({{0, serverNameBody({{0, nameBytes("claude.ai")}})}});
    Bytes bytewise;
    for (size_t i = 5; i < whole.size(); ++i)
        bytewise.insert(bytewise.end(), {22, 3, 1, 0, 1, whole[i]});
    EXPECT_EQ(SNIExtractor::serverName(bytewise), "claude.ai");
}

// A ClientHello is waited for up to the 64 KiB its header may declare; one that declares more
// is not, and says so.
TEST(SNIExtractor, AHelloIsJoinedUpTo64KiBAndALongerOneIsNotWaitedFor) {
    using Extent = SNIExtractor::HelloExtent;
    // The largest hello that is waited for, carried in records of at most 16384 payload bytes,
    // fills exactly kMaxHelloBytes.
    const Bytes largest = testing::clientHelloRecords("far.example", SNIExtractor::kMaxJoinedHello);
    ASSERT_EQ(largest.size(), SNIExtractor::kMaxHelloBytes);
    // Declares one byte more than may be joined, which the first record's header already shows.
    const Bytes tooLong = testing::clientHelloRecords("far.example", SNIExtractor::kMaxJoinedHello + 1);
    // Returns the first count bytes, to cut a run of records at a chosen point.
    const auto first = [](const Bytes& bytes, size_t count) {
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    };
    struct Case {
        std::string what;
        Bytes bytes;
        bool incomplete;
        Extent extent;
        std::optional<std::string> name;
    };
    // cut means more bytes could complete the message, so helloIncomplete is true. tooLong and
    // none are not waited for. A bare record header declaring 0x4000 payload bytes with none
    // present still counts as cut.
    const std::vector<Case> cases = {
        {"64 KiB in four records, the name in the last", largest, false, Extent::whole, "far.example"},
        {"its last record not in yet", first(largest, largest.size() - 1), true, Extent::cut, std::nullopt},
        {"its first record alone", first(largest, 16384 + 5), true, Extent::cut, std::nullopt},
        {"one byte more than 64 KiB declared", first(tooLong, 16384 + 5), false, Extent::tooLong, std::nullopt},
        {"a record header", Bytes{22, 3, 1, 0x40, 0x00}, true, Extent::cut, std::nullopt},
        {"two bytes of one", Bytes{22, 3}, true, Extent::cut, std::nullopt},
        {"an alert", Bytes{21, 3, 3, 0, 2, 2, 40}, false, Extent::none, std::nullopt},
        {"a handshake of another kind", Bytes{22, 3, 3, 0, 4, 2, 0, 0, 0}, false, Extent::none, std::nullopt},
        {"not TLS", nameBytes("GET / HTTP/1.1\r\n"), false, Extent::none, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SNIExtractor::helloIncomplete(c.bytes), c.incomplete) << c.what;
        EXPECT_EQ(SNIExtractor::helloExtent(c.bytes), c.extent) << c.what;
        EXPECT_EQ(SNIExtractor::serverName(c.bytes), c.name) << c.what;
    }
    // Cut inside the record that holds the name: what was held is read, but the name is not in it.
    const Bytes split = testing::clientHelloRecords("far.example", 3000);
    // Dropping the last four bytes leaves the record that holds the name unfinished, so the extent
    // is cut rather than whole.
    EXPECT_EQ(SNIExtractor::helloExtent(first(split, split.size() - 4)), Extent::cut);
    EXPECT_EQ(SNIExtractor::helloExtent(split), Extent::whole);
    EXPECT_EQ(SNIExtractor::helloExtent(kRfc8448Record), Extent::whole);
}

TEST(SNIExtractor, ExtensionLengthBeyondDataGivesNothing) {
    auto record = hello({kAlpn, {0, serverNameBody({{0, nameBytes("cut.example")}})}});
    // Claim a longer server_name extension than there is.
    const size_t sniHeader = record.size() - serverNameBody({{0, nameBytes("cut.example")}}).size() - 2;
    record[sniHeader] = 0x7f;
    EXPECT_EQ(SNIExtractor::serverName(record), std::nullopt);
}

TEST(SNIExtractor, HandshakeEntryReadsQuicCryptoFrame) {
    // Skip the frame type (1), offset (1) and two-byte length varint.
    const std::span<const std::uint8_t> handshake(kRfc9001CryptoFrame.data() + 4, kRfc9001CryptoFrame.size() - 4);
    EXPECT_EQ(SNIExtractor::parseClientHello(handshake), "example.com");
    // Without its five-byte record header, the record is a bare handshake message. Passing the
    // whole record (next line) puts a content-type byte where the handshake type is expected, and
    // nothing is read.
    const std::span<const std::uint8_t> record(kRfc8448Record.data() + 5, kRfc8448Record.size() - 5);
    EXPECT_EQ(SNIExtractor::parseClientHello(record), "server");
    EXPECT_EQ(SNIExtractor::parseClientHello(kRfc8448Record), std::nullopt);
}

// Accepts one connection on loopback and returns the first bytes the client sends.
class HelloCatcher {
public:
    // Binding port 0 on loopback lets the kernel choose a free port, which getsockname reads back.
    // The thread starts only after port_ is set.
    HelloCatcher() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { catchHello(); });
    }
    // Joining is required because destroying a joinable std::thread terminates the process. The
    // thread ends on its own after its poll timeouts.
    ~HelloCatcher() {
        if (thread_.joinable()) thread_.join();
    }
    [[nodiscard]] int port() const { return port_; }
    // Joining first means bytes_ is read only after the thread has stopped writing to it.
    Bytes bytes() {
        if (thread_.joinable()) thread_.join();
        return bytes_;
    }

private:
    void catchHello() {
        pollfd ready{listener_.get(), POLLIN, 0};
        // Waits up to 10 s for a client. If none connects, bytes_ stays empty.
        if (::poll(&ready, 1, 10000) <= 0) return;
        platform::UniqueFd client(::accept(listener_.get(), nullptr, nullptr));
        // Read until the record is whole, then hang up so the client gives up at once.
        for (int i = 0; i < 50; ++i) {
            pollfd in{client.get(), POLLIN, 0};
            // 200 ms of silence ends the read, and there are at most 50 reads.
            if (::poll(&in, 1, 200) <= 0) break;
            std::uint8_t buffer[65536];
            const ssize_t n = ::read(client.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            bytes_.insert(bytes_.end(), buffer, buffer + n);
            // Stops once the first record is whole: its 5-byte header plus the length in bytes 3
            // and 4. For example, a header 16 03 01 02 00 stops at 517 bytes. A hello split over
            // records is caught only up to the end of its first record.
            if (bytes_.size() >= 5 && bytes_.size() >= 5u + (bytes_[3] << 8 | bytes_[4])) break;
        }
    }

    platform::UniqueFd listener_;
    int port_ = 0;
    std::thread thread_;
    Bytes bytes_;
};

// Each client connects to the catcher while naming a chosen server, and the name must come back
// out of its caught ClientHello. curl's --connect-to sends the URL's host as the name while
// connecting to the loopback port, and -k skips certificate checks.
TEST(SNIExtractor, LiveClientHellosFromRealClients) {
    struct Client {
        const char* what;
        std::vector<std::string> extraArgs;
        bool curl;
        std::string name;
    };
    const std::vector<Client> clients = {
        {"openssl TLS 1.3", {"-tls1_3"}, false, "tls13.example.test"},
        {"openssl TLS 1.2", {"-tls1_2"}, false, "tls12.example.test"},
        {"curl", {}, true, "curl.example.test"},
    };
    for (const auto& client : clients) {
        HelloCatcher catcher;
        const auto target = "127.0.0.1:" + std::to_string(catcher.port());
        std::vector<std::string> argv;
        if (client.curl) {
            argv = {"curl",
                    "-s",
                    "-k",
                    "--max-time",
                    "5",
                    "--connect-to",
                    client.name + ":443:" + target,
                    "https://" + client.name + "/"};
        } else {
            argv = {"openssl", "s_client", "-connect", target, "-servername", client.name};
            argv.insert(argv.end(), client.extraArgs.begin(), client.extraArgs.end());
        }
        testing::ChildOptions options;
        // Empty standard input, so s_client has no lines to send and ends at end of input.
        options.input = "";
        options.timeout = std::chrono::milliseconds(10000);
        (void)testing::runChild(argv, options);
        // bytes() waits for the catcher's thread, so the whole first record is in hand before it
        // is parsed.
        EXPECT_EQ(SNIExtractor::serverName(catcher.bytes()), client.name) << client.what;
    }
}

}  // namespace
}  // namespace tervix
