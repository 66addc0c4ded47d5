#include "Platform/PropertyList/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace tervix::platform::plist {
namespace {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
struct CFree {
    void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};

std::string takeString(char* text) {
    const std::unique_ptr<char, CFree> owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

enum class Check { ok, malformed, tooDeep, tooManyValues };

bool evenQuotes(std::string_view text) {
    return std::count(text.begin(), text.end(), '"') % 2 == 0;
}

// Letters, digits, "_:-." and every byte of a multi-byte UTF-8 character.
bool isNameByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || c >= 0x80;
}

bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The deepest nesting of arrays and dictionaries the library's XML reader could build from
// `xml`, before it reads it: the markup is split as that reader splits it (comments and CDATA
// to their first end, declarations and tags to their first ">"). Where the two could split it
// differently, through quotes left open before that ">", a "<" inside a tag or an internal DTD
// subset, the list is refused: a close tag hidden from one reader and seen by the other would
// make the count too low. So is a tag whose name runs into anything but white space, "/>" or
// ">": the library cuts a name at a NUL, so "<array\0>" opens an array it would not count.
Check checkXmlDepth(std::string_view xml) {
    constexpr auto npos = std::string_view::npos;
    if (xml.find('\0') != npos) return Check::malformed;
    int depth = 0;
    for (size_t pos = xml.find('<'); pos != npos; pos = xml.find('<', pos)) {
        const std::string_view rest = xml.substr(pos);
        if (rest.starts_with("<!--") || rest.starts_with("<![CDATA[")) {
            const bool comment = rest.starts_with("<!--");
            const size_t end = xml.find(comment ? "-->" : "]]>", pos + (comment ? 4 : 9));
            if (end == npos) return Check::malformed;
            pos = end + 3;
            continue;
        }
        if (rest.starts_with("<?")) {
            const size_t end = xml.find("?>", pos + 1);
            if (end == npos || !evenQuotes(xml.substr(pos, end - pos))) return Check::malformed;
            pos = end + 2;
            continue;
        }
        const size_t end = xml.find('>', pos);
        if (end == npos) return Check::malformed;
        const std::string_view body = xml.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        if (!evenQuotes(body) || body.find('<') != npos) return Check::malformed;
        if (body.starts_with('!')) {
            if (body.find('[') != npos) return Check::malformed;
            continue;
        }
        const bool closing = body.starts_with('/');
        const std::string_view tag = body.substr(closing ? 1 : 0);
        size_t nameEnd = 0;
        while (nameEnd < tag.size() && isNameByte(static_cast<unsigned char>(tag[nameEnd])))
            ++nameEnd;
        const std::string_view name = tag.substr(0, nameEnd);
        const std::string_view tail = tag.substr(nameEnd);
        if (name.empty() || (!tail.empty() && !isXmlSpace(tail.front()) && (closing || tail != "/")))
            return Check::malformed;
        // A "/" right before ">" makes the element empty.
        const bool empty = !closing && tail.ends_with('/');
        if (name != "array" && name != "dict") continue;
        if (!closing) {
            if (!empty && ++depth > kMaxDepth) return Check::tooDeep;
        } else if (depth > 0) {
            --depth;
        }
    }
    return Check::ok;
}

std::uint64_t bigEndian(const char* at, unsigned width) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < width; ++i)
        out = (out << 8) | static_cast<unsigned char>(at[i]);
    return out;
}

// The depth of a binary list's objects and the values they unfold to, measured on its object
// table without recursion. Each object's figures are worked out once, however often it is
// named; an object that contains itself is malformed.
class BinaryCheck {
public:
    explicit BinaryCheck(std::string_view bytes) : bytes_(bytes) {}

    Check run() {
        constexpr size_t kTrailer = 32;
        if (bytes_.size() < 8 + kTrailer) return Check::malformed;
        const char* trailer = bytes_.data() + bytes_.size() - kTrailer;
        offsetSize_ = static_cast<unsigned char>(trailer[6]);
        refSize_ = static_cast<unsigned char>(trailer[7]);
        count_ = bigEndian(trailer + 8, 8);
        const std::uint64_t top = bigEndian(trailer + 16, 8);
        table_ = bigEndian(trailer + 24, 8);
        const std::uint64_t tableEnd = bytes_.size() - kTrailer;
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count_ == 0 || top >= count_ ||
            table_ < 8 || table_ > tableEnd || (tableEnd - table_) / offsetSize_ < count_)
            return Check::malformed;
        state_.assign(count_, State::unseen);
        height_.assign(count_, 0);
        values_.assign(count_, 0);

        std::vector<Frame> path;
        if (const Check opened = open(top, path); opened != Check::ok) return opened;
        while (!path.empty()) {
            Frame& frame = path.back();
            if (frame.next == frame.children.size()) {
                const std::uint64_t index = frame.index;
                state_[index] = State::done;
                height_[index] = frame.height;
                values_[index] = frame.values;
                path.pop_back();
                if (!path.empty()) {
                    if (const Check folded = fold(path.back(), index); folded != Check::ok) return folded;
                }
                continue;
            }
            const std::uint64_t child = frame.children[frame.next++];
            if (state_[child] == State::open) return Check::malformed;
            if (state_[child] == State::unseen) {
                if (const Check opened = open(child, path); opened != Check::ok) return opened;
                if (state_[child] != State::done) continue;
            }
            if (const Check folded = fold(path.back(), child); folded != Check::ok) return folded;
        }
        return Check::ok;
    }

private:
    enum class State : unsigned char { unseen, open, done };
    struct Frame {
        std::uint64_t index = 0;
        std::vector<std::uint64_t> children;
        size_t next = 0;
        int height = 1;
        std::uint64_t values = 1;
    };

    // Marks the object seen: a scalar is done at once, a container goes on the path.
    Check open(std::uint64_t index, std::vector<Frame>& path) {
        const std::uint64_t at = bigEndian(bytes_.data() + table_ + index * offsetSize_, offsetSize_);
        if (at < 8 || at >= table_) return Check::malformed;
        const auto marker = static_cast<unsigned char>(bytes_[at]);
        const unsigned type = marker >> 4;
        // Arrays, sets and dictionaries hold references; everything else is one value.
        if (type != 0xA && type != 0xC && type != 0xD) {
            state_[index] = State::done;
            values_[index] = 1;
            return Check::ok;
        }
        if (path.size() >= static_cast<size_t>(kMaxDepth)) return Check::tooDeep;
        std::uint64_t pos = at + 1;
        std::uint64_t n = marker & 0xFU;
        if (n == 0xF) {
            if (pos >= table_) return Check::malformed;
            const auto sizeMarker = static_cast<unsigned char>(bytes_[pos]);
            if ((sizeMarker >> 4) != 0x1 || (sizeMarker & 0xFU) > 3) return Check::malformed;
            const unsigned width = 1U << (sizeMarker & 0xFU);
            if (table_ - pos - 1 < width) return Check::malformed;
            n = bigEndian(bytes_.data() + pos + 1, width);
            pos += 1 + width;
        }
        const std::uint64_t perItem = type == 0xD ? 2 : 1;  // a key and a value
        if (n > (table_ - pos) / refSize_ / perItem) return Check::malformed;
        Frame frame;
        frame.index = index;
        frame.children.reserve(n * perItem);
        for (std::uint64_t i = 0; i < n * perItem; ++i) {
            const std::uint64_t ref = bigEndian(bytes_.data() + pos + i * refSize_, refSize_);
            if (ref >= count_) return Check::malformed;
            frame.children.push_back(ref);
        }
        state_[index] = State::open;
        path.push_back(std::move(frame));
        return Check::ok;
    }

    Check fold(Frame& parent, std::uint64_t child) const {
        parent.height = std::max(parent.height, 1 + height_[child]);
        if (parent.height > kMaxDepth) return Check::tooDeep;
        parent.values += values_[child];
        if (parent.values > kMaxValues) return Check::tooManyValues;
        return Check::ok;
    }

    std::string_view bytes_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t table_ = 0;
    std::vector<State> state_;
    std::vector<int> height_;
    std::vector<std::uint64_t> values_;
};

// The library takes a list as binary exactly when it starts with this.
constexpr std::string_view kBinaryMagic = "bplist00";

// Nothing for a list nested deeper than kMaxDepth: the conversion bounds its own recursion
// rather than trusting that the checks before the library saw every level.
std::optional<Value> convert(plist_t node, int depth) {  // NOLINT(misc-no-recursion)
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value{b != 0};
        }
        case PLIST_UINT: {
            // Integers are stored as 64 bits; negative ones come back in two's complement.
            uint64_t n = 0;
            plist_get_uint_val(node, &n);
            return Value{static_cast<std::int64_t>(n)};
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value{d};
        }
        case PLIST_STRING: {
            char* text = nullptr;
            plist_get_string_val(node, &text);
            return Value{takeString(text)};
        }
        case PLIST_ARRAY: {
            if (depth >= kMaxDepth) return std::nullopt;
            Array items;
            const uint32_t count = plist_array_get_size(node);
            items.reserve(count);
            for (uint32_t i = 0; i < count; ++i) {
                auto item = convert(plist_array_get_item(node, i), depth + 1);
                if (!item) return std::nullopt;
                items.push_back(std::move(*item));
            }
            return Value{std::move(items)};
        }
        case PLIST_DICT: {
            if (depth >= kMaxDepth) return std::nullopt;
            Dictionary members;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            const std::unique_ptr<void, CFree> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                std::string name = takeString(key);
                if (item == nullptr) break;
                auto value = convert(item, depth + 1);
                if (!value) return std::nullopt;
                members.push_back(Member{std::move(name), std::move(*value)});
            }
            return Value{std::move(members)};
        }
        default:
            return Value{Other{}};
    }
}

std::string deeperThanTheLimit() {
    return "nested deeper than " + std::to_string(kMaxDepth) + " levels";
}

}  // namespace

std::optional<double> Value::number() const {
    if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
    if (const auto* n = std::get_if<std::int64_t>(&value)) return static_cast<double>(*n);
    if (const auto* d = std::get_if<double>(&value)) return *d;
    return std::nullopt;
}

bool Value::operator==(const Value& other) const {
    return value == other.value;
}

const Value* Value::member(std::string_view key) const {
    const auto* members = dictionary();
    if (members == nullptr) return nullptr;
    for (const Member& m : *members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::optional<Value> parse(std::string_view bytes, std::string* refusal) {
    const auto refuse = [refusal](std::string why) -> std::optional<Value> {
        if (refusal != nullptr) *refusal = std::move(why);
        return std::nullopt;
    };
    static_assert(kMaxSize <= std::numeric_limits<uint32_t>::max());
    if (bytes.size() > kMaxSize) return refuse("larger than " + std::to_string(kMaxSize) + " bytes");
    if (bytes.empty()) return refuse("not a property list");
    switch (bytes.starts_with(kBinaryMagic) ? BinaryCheck(bytes).run() : checkXmlDepth(bytes)) {
        case Check::ok:
            break;
        case Check::malformed:
            return refuse("not a property list");
        case Check::tooDeep:
            return refuse(deeperThanTheLimit());
        case Check::tooManyValues:
            return refuse("more than " + std::to_string(kMaxValues) + " values");
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return refuse("not a property list");
    const std::unique_ptr<void, PlistFree> owned(root);
    return fromLibraryNode(root, refusal);
}

std::optional<Value> fromLibraryNode(void* node, std::string* refusal) {
    auto value = convert(node, 0);
    if (!value && refusal != nullptr) *refusal = deeperThanTheLimit();
    return value;
}

}  // namespace tervix::platform::plist
