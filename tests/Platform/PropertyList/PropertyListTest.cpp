#include "Platform/PropertyList/PropertyList.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tervix::platform::plist {
namespace {

const std::string kProlog = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)";
const std::string kDeeper = "nested deeper than 64 levels";

// `levels` arrays within each other around one string, as XML.
std::string nestedXml(int levels) {
    std::string out = kProlog;
    for (int i = 0; i < levels; ++i)
        out += "<array>";
    out += "<string>x</string>";
    for (int i = 0; i < levels; ++i)
        out += "</array>";
    return out + "</plist>\n";
}

void appendBigEndian(std::string& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

// A binary list of the given objects, each already encoded with 2-byte references; object 0
// is the top.
std::string binaryList(const std::vector<std::string>& objects) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        appendBigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += '\x04';  // offset size
    out += '\x02';  // reference size
    appendBigEndian(out, objects.size(), 8);
    appendBigEndian(out, 0, 8);
    appendBigEndian(out, table, 8);
    return out;
}

std::string binaryArray(const std::vector<std::uint64_t>& refs) {
    std::string out(1, static_cast<char>(0xA0 | refs.size()));
    for (std::uint64_t ref : refs)
        appendBigEndian(out, ref, 2);
    return out;
}

// `levels` arrays within each other around one string, as a binary list.
std::string nestedBinary(int levels) {
    std::vector<std::string> objects;
    for (int i = 0; i < levels; ++i)
        objects.push_back(binaryArray({static_cast<std::uint64_t>(i) + 1}));
    objects.emplace_back("\x51x");  // the one-character ASCII string "x"
    return binaryList(objects);
}

struct LibraryNodeFree {
    void operator()(void* node) const { plist_free(node); }
};

// `levels` arrays within each other around one string, as the library holds a parsed list.
std::unique_ptr<void, LibraryNodeFree> nestedNode(int levels) {
    plist_t inner = plist_new_string("x");
    for (int i = 0; i < levels; ++i) {
        plist_t array = plist_new_array();
        plist_array_append_item(array, inner);
        inner = array;
    }
    return std::unique_ptr<void, LibraryNodeFree>(inner);
}

// How many arrays lie within each other down to the innermost value, which must be "x".
int arrayDepth(const Value& value) {
    int depth = 0;
    const Value* at = &value;
    while (const Array* items = at->array()) {
        if (items->size() != 1) return -1;
        at = &items->front();
        ++depth;
    }
    return at->string() != nullptr && *at->string() == "x" ? depth : -1;
}

TEST(PropertyList, NestingUpToTheLimitIsReadAndOneLevelMoreIsRefused) {
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "XML");
        const auto list = [binary](int levels) { return binary ? nestedBinary(levels) : nestedXml(levels); };
        const auto atLimit = parse(list(kMaxDepth));
        ASSERT_TRUE(atLimit);
        EXPECT_EQ(arrayDepth(*atLimit), kMaxDepth);

        for (const int levels : {kMaxDepth + 1, 30000}) {
            std::string refusal;
            EXPECT_FALSE(parse(list(levels), &refusal)) << levels;
            EXPECT_EQ(refusal, kDeeper) << levels;
        }
    }

    // The conversion of what the library parsed keeps the bound by itself, should a list ever
    // pass the checks before the library with more levels than they counted.
    const auto atLimit = fromLibraryNode(nestedNode(kMaxDepth).get());
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(arrayDepth(*atLimit), kMaxDepth);
    for (const int levels : {kMaxDepth + 1, 5000}) {
        std::string refusal;
        EXPECT_FALSE(fromLibraryNode(nestedNode(levels).get(), &refusal)) << levels;
        EXPECT_EQ(refusal, kDeeper) << levels;
    }
}

// The library ends a tag's name at a NUL, so it reads "<array\0>" as an array; a name that runs
// into anything but white space, "/>" or ">" is refused before the library sees it, so levels
// written so cannot pass uncounted. The first case is a 960 KB list that once took its reader down.
TEST(PropertyList, TagNamesEndOnlyWhereTheLibraryEndsThem) {
    struct Case {
        const char* name;
        std::string open;
        std::string close;
        int levels;
        bool read;
    };
    const std::vector<Case> cases{
        {"a NUL after the name", std::string("<array\0>", 8), "</array>", 60000, false},
        {"a NUL after a close tag's name", "<array>", std::string("</array\0>", 9), kMaxDepth, false},
        {"a control character after the name", "<array\x01>", "</array>", kMaxDepth + 1, false},
        {"DEL after the name", "<dict\x7f>", "</dict>", 1, false},
        {"a slash inside the name", "<array/x>", "</array>", 1, false},
        {"white space after the names", "<array\n>", "</array\t>", kMaxDepth, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = kProlog;
        for (int i = 0; i < c.levels; ++i)
            list += c.open;
        list += "<string>x</string>";
        for (int i = 0; i < c.levels; ++i)
            list += c.close;
        list += "</plist>";
        ASSERT_LE(list.size(), kMaxSize);
        std::string refusal;
        const auto parsed = parse(list, &refusal);
        EXPECT_EQ(parsed.has_value(), c.read) << refusal;
        if (!c.read) {
            EXPECT_EQ(refusal, "not a property list");
        }
    }
}

// A NUL anywhere in an XML list refuses it before the library reads it, inside a string or a
// comment too: a NUL in a string stops the whole program in the library (an assertion), and one
// in a comment would pass unseen.
TEST(PropertyList, ANulAnywhereInAnXmlListRefusesIt) {
    const std::string nul(1, '\0');
    for (const std::string& body :
         {"<string>a" + nul + "b</string>", "<dict><key>k" + nul + "</key><string>v</string></dict>",
          "<!-- a" + nul + " --><string>x</string>", "<string>x</string><!--" + nul + "-->"}) {
        SCOPED_TRACE(::testing::PrintToString(body));
        std::string refusal;
        EXPECT_FALSE(parse(kProlog + body + "</plist>", &refusal));
        EXPECT_EQ(refusal, "not a property list");
    }
    // The same lists without the NUL read.
    EXPECT_TRUE(parse(kProlog + "<string>ab</string><!-- a --></plist>"));
}

// Close tags the library's XML reader skips must not lower the count, and markup the count
// could split differently from the library is refused outright. Each list nests one level
// too deep, with four close tags hidden after its fourth level.
TEST(PropertyList, XmlMarkupCannotHideLevelsFromTheCount) {
    const std::string closes = "</array></array></array></array>";
    const auto hiding = [](const std::string& hidden) {
        std::string out = kProlog;
        for (int i = 0; i < kMaxDepth + 1; ++i)
            out += (i == 4 ? hidden : "") + "<array>";
        out += "<string>x</string>";
        for (int i = 0; i < kMaxDepth + 1; ++i)
            out += "</array>";
        return out + "</plist>";
    };
    struct Case {
        const char* name;
        std::string hidden;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"closes in a comment", "<!--" + closes + "-->", kDeeper},
        {"closes in CDATA", "<string><![CDATA[" + closes + "]]></string>", kDeeper},
        {"closes in a processing instruction", "<?pi " + closes + "?>", kDeeper},
        {"closes in a quoted attribute", "<string a=\"" + closes + "\">x</string>", "not a property list"},
        {"closes after a quoted \">\"", "<string a=\">" + closes + "\">x</string>", "not a property list"},
        {"a quote left open in a processing instruction", "<?pi \"?>" + closes + "\"?>", "not a property list"},
        {"an internal DTD subset", "<!DOCTYPE plist [" + closes + "]>", "not a property list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string refusal;
        EXPECT_FALSE(parse(hiding(c.hidden), &refusal));
        EXPECT_EQ(refusal, c.refusal);
    }

    // Empty elements, comments and text with markup characters in an ordinary list are no levels.
    std::string wide = kProlog + "<dict><!-- a <comment> --><key>k</key><string>a &lt; b \"q</string>";
    for (int i = 0; i < 2 * kMaxDepth; ++i)
        wide += "<key>e" + std::to_string(i) + "</key>" + (i % 2 == 0 ? "<array/>" : "<dict />");
    wide += "</dict></plist>";
    const auto list = parse(wide);
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->member("k") && list->member("k")->string());
    EXPECT_EQ(*list->member("k")->string(), "a < b \"q");
    EXPECT_EQ(list->dictionary()->size(), 1U + 2 * kMaxDepth);
}

TEST(PropertyList, BinaryObjectsNamedManyTimesCountEachTime) {
    // Forty arrays, each naming the next one twice: 2^40 values once unfolded.
    std::vector<std::string> doubling;
    for (std::uint64_t i = 0; i < 40; ++i)
        doubling.push_back(binaryArray({i + 1, i + 1}));
    doubling.push_back(binaryArray({}));
    std::string refusal;
    EXPECT_FALSE(parse(binaryList(doubling), &refusal));
    EXPECT_EQ(refusal, "more than 262144 values");

    // One string named by every item of a few arrays stays well within the limit.
    std::vector<std::string> shared{binaryArray({1, 1, 1}), binaryArray({2, 2}), "\x51x"};
    const auto list = parse(binaryList(shared));
    ASSERT_TRUE(list && list->array());
    EXPECT_EQ(list->array()->size(), 3U);
    EXPECT_EQ(list->array()->at(2).array()->at(1).string() ? *list->array()->at(2).array()->at(1).string() : "", "x");

    // An array holding itself, through another one.
    refusal.clear();
    EXPECT_FALSE(parse(binaryList({binaryArray({1}), binaryArray({0})}), &refusal));
    EXPECT_EQ(refusal, "not a property list");
}

TEST(PropertyList, ListsLargerThanTheLimitAreRefusedUnread) {
    const std::string head = kProlog + "<string>";
    const std::string tail = "</string></plist>";
    const std::string atLimit = head + std::string(kMaxSize - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(atLimit.size(), kMaxSize);
    const auto list = parse(atLimit);
    ASSERT_TRUE(list && list->string());
    EXPECT_EQ(list->string()->size(), kMaxSize - head.size() - tail.size());

    std::string refusal;
    EXPECT_FALSE(parse(head + 'a' + atLimit.substr(head.size()), &refusal));
    EXPECT_EQ(refusal, "larger than 1048576 bytes");
}

}  // namespace
}  // namespace tervix::platform::plist
