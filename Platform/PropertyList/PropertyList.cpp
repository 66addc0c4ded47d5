#include "Platform/PropertyList/PropertyList.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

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

Value convert(plist_t node) {  // NOLINT(misc-no-recursion)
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
            Array items;
            const uint32_t count = plist_array_get_size(node);
            for (uint32_t i = 0; i < count; ++i)
                items.push_back(convert(plist_array_get_item(node, i)));
            return Value{std::move(items)};
        }
        case PLIST_DICT: {
            Dictionary members;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            const std::unique_ptr<void, CFree> ownedIter(iter);
            for (;;) {
                char* key = nullptr;
                plist_t item = nullptr;
                plist_dict_next_item(node, iter, &key, &item);
                if (item == nullptr) {
                    std::free(key);  // NOLINT(cppcoreguidelines-no-malloc)
                    break;
                }
                members.push_back(Member{takeString(key), convert(item)});
            }
            return Value{std::move(members)};
        }
        default:
            return Value{Other{}};
    }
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

std::optional<Value> parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (root == nullptr) return std::nullopt;
    const std::unique_ptr<void, PlistFree> owned(root);
    return convert(root);
}

}  // namespace tervix::platform::plist
