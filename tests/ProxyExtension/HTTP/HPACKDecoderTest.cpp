#include "ProxyExtension/HTTP/HPACKDecoder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>

#include "ProxyExtension/HTTP/HPACKError.h"
#include "ProxyExtension/HTTP/HPACKHuffman.h"
#include "tests/ProxyExtension/HexFixtures.h"

namespace tervix {
namespace hpack_decoder_test {
namespace {

using testing::asBytes;
using testing::hexBytes;
using Headers = std::vector<HPACKDecoder::Header>;
using Table = std::vector<std::pair<std::string, std::string>>;

Headers decodeHex(HPACKDecoder& decoder, std::string_view hex) {
    const std::string block = hexBytes(hex);
    return decoder.decode(asBytes(block));
}

Table tableOf(const HPACKDecoder& decoder) {
    Table t;
    for (const auto& e : decoder.dynamicTable())
        t.emplace_back(e.name, e.value);
    return t;
}

struct Step {
    std::string hex;
    Headers headers;
    Table table;
    size_t size;
};

// Runs blocks through one decoder, checking the fields, the table and its size after each.
void runSequence(HPACKDecoder& decoder, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("block " + std::to_string(i + 1));
        EXPECT_EQ(decodeHex(decoder, steps[i].hex), steps[i].headers);
        EXPECT_EQ(tableOf(decoder), steps[i].table);
        EXPECT_EQ(decoder.dynamicSize(), steps[i].size);
    }
}

TEST(HPACKDecoder, SingleRepresentationsOfTheRfcExamples) {
    struct Case {
        const char* hex;
        Headers headers;
        size_t size;
    };
    const Case cases[] = {
        {"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572", {{"custom-key", "custom-header"}}, 55},
        {"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, 0},
        {"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, 0},
        {"82", {{":method", "GET"}}, 0},
    };
    for (const auto& c : cases) {
        HPACKDecoder decoder;
        EXPECT_EQ(decodeHex(decoder, c.hex), c.headers) << c.hex;
        EXPECT_EQ(decoder.dynamicSize(), c.size) << c.hex;
    }
}

const Headers kRequest1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
const Headers kRequest2 = {{":method", "GET"},
                           {":scheme", "http"},
                           {":path", "/"},
                           {":authority", "www.example.com"},
                           {"cache-control", "no-cache"}};
const Headers kRequest3 = {{":method", "GET"},
                           {":scheme", "https"},
                           {":path", "/index.html"},
                           {":authority", "www.example.com"},
                           {"custom-key", "custom-value"}};
const Table kTable1 = {{":authority", "www.example.com"}};
const Table kTable2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Table kTable3 = {
    {"custom-key", "custom-value"}, {"cache-control", "no-cache"}, {":authority", "www.example.com"}};

TEST(HPACKDecoder, RfcRequestSequencesKeepTheTableInStep) {
    const std::vector<std::vector<Step>> sequences = {
        {
            {"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", kRequest1, kTable1, 57},
            {"8286 84be 5808 6e6f 2d63 6163 6865", kRequest2, kTable2, 110},
            {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", kRequest3, kTable3, 164},
        },
        {
            {"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", kRequest1, kTable1, 57},
            {"8286 84be 5886 a8eb 1064 9cbf", kRequest2, kTable2, 110},
            {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", kRequest3, kTable3, 164},
        },
    };
    for (const auto& steps : sequences) {
        HPACKDecoder decoder;
        runSequence(decoder, steps);
    }
}

TEST(HPACKDecoder, RfcResponseSequencesWithASmallTableEvictOldestEntries) {
    const std::string date1 = "Mon, 21 Oct 2013 20:13:21 GMT", date2 = "Mon, 21 Oct 2013 20:13:22 GMT";
    const std::string location = "https://www.example.com";
    const std::string cookie = "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1";
    const Headers r1 = {{":status", "302"}, {"cache-control", "private"}, {"date", date1}, {"location", location}};
    const Headers r2 = {{":status", "307"}, {"cache-control", "private"}, {"date", date1}, {"location", location}};
    const Headers r3 = {{":status", "200"},     {"cache-control", "private"}, {"date", date2},
                        {"location", location}, {"content-encoding", "gzip"}, {"set-cookie", cookie}};
    const Table t1 = {{"location", location}, {"date", date1}, {"cache-control", "private"}, {":status", "302"}};
    const Table t2 = {{":status", "307"}, {"location", location}, {"date", date1}, {"cache-control", "private"}};
    const Table t3 = {{"set-cookie", cookie}, {"content-encoding", "gzip"}, {"date", date2}};
    // Each sequence starts with a size update to 256.
    const std::vector<std::vector<Step>> sequences = {
        {
            {"3fe101 4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 "
             "3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63 6f6d",
             r1, t1, 222},
            {"4803 3330 37c1 c0bf", r2, t2, 222},
            {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0 5a04 677a 6970 "
             "7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851 5745 4f49 553b 206d 6178 2d61 "
             "6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
             r3, t3, 215},
        },
        {
            {"3fe101 4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b ff6e 919d "
             "29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
             r1, t1, 222},
            {"4883 640e ffc1 c0bf", r2, t2, 222},
            {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad 94e7 821d d7f2 "
             "e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 b106 3d50 07",
             r3, t3, 215},
        },
    };
    for (const auto& steps : sequences) {
        HPACKDecoder decoder;
        runSequence(decoder, steps);
        EXPECT_EQ(decoder.maxSize(), 256u);
    }
}

TEST(HPACKDecoder, MalformedBlocksThrow) {
    struct Case {
        const char* name;
        const char* hex;
    };
    const Case cases[] = {
        {"index 0", "80"},
        {"index past the dynamic table", "be"},
        {"fifth continuation byte with its top bit set", "ff ff ff ff ff 80"},
        {"integer cut short", "ff 80"},
        {"name string past the block", "40 05 61 62"},
        {"value string past the block", "40 01 61 05 62"},
        {"literal without its string", "40"},
        {"huffman string past the block", "00 81"},
        {"size update above the limit", "3f e1 ff 7f"},
    };
    for (const auto& c : cases) {
        HPACKDecoder decoder;
        EXPECT_THROW(decodeHex(decoder, c.hex), HPACKError) << c.name;
    }
}

TEST(HPACKDecoder, LenientHuffmanAndTableCases) {
    // Literal without indexing, name "a", Huffman value of 8 one-bits (too much padding).
    {
        HPACKDecoder decoder;
        EXPECT_EQ(decodeHex(decoder, "00 01 61 81 ff"), (Headers{{"a", ""}}));
    }
    // A value holding the end-of-string code (30 one-bits, padded).
    {
        HPACKDecoder decoder;
        EXPECT_EQ(decodeHex(decoder, "00 01 61 84 ff ff ff ff"), (Headers{{"a", ""}}));
    }
    // A size update to 0 between two fields empties the table there; 62 then fails.
    {
        HPACKDecoder decoder;
        EXPECT_THROW(decodeHex(decoder, "40 01 61 01 62 be 20 be"), HPACKError);
        EXPECT_TRUE(decoder.dynamicTable().empty());
        EXPECT_EQ(decoder.maxSize(), 0u);
        EXPECT_THROW(decodeHex(decoder, "be"), HPACKError);
    }
    // An entry larger than the table empties it, itself included.
    {
        HPACKDecoder decoder;
        decodeHex(decoder, "3f 11 40 01 61 01 62");  // max 48, entry "a: b" is 34
        ASSERT_EQ(decoder.dynamicSize(), 34u);
        EXPECT_EQ(decodeHex(decoder, "40 01 63 10 " + std::string(32, '6')), (Headers{{"c", "ffffffffffffffff"}}));
        EXPECT_TRUE(decoder.dynamicTable().empty());
        EXPECT_EQ(decoder.dynamicSize(), 0u);
    }
    // With the table full, a new entry naming entry 62 keeps that name even though 62 is evicted.
    {
        HPACKDecoder decoder;
        decodeHex(decoder, "3f 11 40 04 6e 61 6d 65 01 76");  // max 48, "name: v" is 37
        EXPECT_EQ(decodeHex(decoder, "7e 02 77 77"), (Headers{{"name", "ww"}}));
        EXPECT_EQ(tableOf(decoder), (Table{{"name", "ww"}}));
        EXPECT_EQ(decoder.dynamicSize(), 38u);
    }
}

TEST(HPACKDecoder, EntrySizeCountsRawOctetsOfNonUtf8Values) {
    HPACKDecoder decoder;
    // "x: \xff\xfe" — two raw octets, shown as two replacement characters of three bytes each.
    const Headers headers = decodeHex(decoder, "40 01 78 02 ff fe");
    EXPECT_EQ(headers, (Headers{{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
    EXPECT_EQ(decoder.dynamicSize(), 1u + 2u + 32u);
}

TEST(HPACKDecoder, RejectedSizeUpdateLeavesMaxSizeUnchanged) {
    HPACKDecoder decoder;
    // 1 MiB is allowed, one more is not.
    decodeHex(decoder, "3f e1 ff 3f");
    EXPECT_EQ(decoder.maxSize(), size_t{1} << 20);
    EXPECT_THROW(decodeHex(decoder, "3f e2 ff 3f"), HPACKError);
    EXPECT_EQ(decoder.maxSize(), size_t{1} << 20);
}

TEST(HPACKHuffman, EverySymbolDecodesFromItsCode) {
    for (unsigned symbol = 0; symbol < 256; ++symbol) {
        const HPACKHuffman::Code code = HPACKHuffman::codeFor(static_cast<std::uint8_t>(symbol));
        // Left-align the code in whole bytes and pad the rest with ones.
        const unsigned bytes = (code.length + 7) / 8;
        const unsigned pad = bytes * 8 - code.length;
        const std::uint64_t bits = (std::uint64_t{code.bits} << pad) | ((std::uint64_t{1} << pad) - 1);
        std::string encoded;
        for (unsigned i = 0; i < bytes; ++i)
            encoded.push_back(static_cast<char>((bits >> (8 * (bytes - 1 - i))) & 0xFF));
        const auto decoded = HPACKHuffman::decodeOctets(testing::asBytes(encoded));
        ASSERT_TRUE(decoded) << symbol;
        EXPECT_EQ(*decoded, std::string(1, static_cast<char>(symbol))) << symbol;
    }
    EXPECT_EQ(HPACKHuffman::decode({}), std::string{});
}

// The decoder as the code is written down: one bit at a time, looked up by length and value.
std::optional<std::string> decodeBitByBit(std::string_view input) {
    std::map<std::pair<unsigned, std::uint32_t>, char> codes;
    for (unsigned s = 0; s < 256; ++s) {
        const auto code = HPACKHuffman::codeFor(static_cast<std::uint8_t>(s));
        codes[{code.length, code.bits}] = static_cast<char>(s);
    }
    std::string out;
    std::uint32_t acc = 0;
    unsigned length = 0;
    for (const char c : input) {
        for (int bit = 7; bit >= 0; --bit) {
            if (length == 30) return std::nullopt;
            acc = acc << 1 | ((static_cast<unsigned char>(c) >> bit) & 1U);
            const auto found = codes.find({++length, acc});
            if (found == codes.end()) continue;
            out.push_back(found->second);
            acc = 0;
            length = 0;
        }
    }
    if (length > 7 || acc != (1U << length) - 1) return std::nullopt;
    return out;
}

TEST(HPACKHuffman, TableDecoderAgreesWithBitByBitDecoding) {
    std::mt19937 random(7541);
    std::vector<std::string> inputs;
    for (int i = 0; i < 3000; ++i) {
        // Symbols encoded and padded with 0 to 9 bits of ones, zeros or both: valid and not.
        std::vector<bool> bits;
        for (size_t n = random() % 24; n > 0; --n) {
            const auto code = HPACKHuffman::codeFor(static_cast<std::uint8_t>(random()));
            for (int b = code.length - 1; b >= 0; --b)
                bits.push_back(((code.bits >> b) & 1U) != 0);
        }
        const unsigned padding = random() % 10;
        const int kind = static_cast<int>(random() % 3);
        for (unsigned p = 0; p < padding || bits.size() % 8 != 0; ++p)
            bits.push_back(kind == 0 || (kind == 2 && random() % 2 == 0));
        std::string bytes(bits.size() / 8, '\0');
        for (size_t b = 0; b < bits.size(); ++b)
            bytes[b / 8] = static_cast<char>(bytes[b / 8] | (bits[b] ? 0x80 >> (b % 8) : 0));
        inputs.push_back(bytes);
        // And plain noise, with runs of ones that reach the end-of-string code.
        std::string noise(random() % 12, '\0');
        for (auto& c : noise)
            c = static_cast<char>(random() % 4 == 0 ? 0xff : random());
        inputs.push_back(noise);
    }
    size_t valid = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto expected = decodeBitByBit(inputs[i]);
        valid += expected.has_value();
        ASSERT_EQ(HPACKHuffman::decodeOctets(testing::asBytes(inputs[i])), expected) << "input " << i;
    }
    // Both kinds of outcome were reached often.
    EXPECT_GT(valid, inputs.size() / 5);
    EXPECT_LT(valid, inputs.size() * 4 / 5);
}

}  // namespace
}  // namespace hpack_decoder_test
}  // namespace tervix
