#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Property lists as typed values: a Boolean stays a Boolean, apart from integers and reals.
namespace tervix::platform::plist {

struct Value;
struct Member;
using Array = std::vector<Value>;
using Dictionary = std::vector<Member>;  // in the list's order
// Dates, data and the like, which our readers take as no usable value.
struct Other {
    bool operator==(const Other&) const = default;
};

struct Value {
    std::variant<bool, std::int64_t, double, std::string, Array, Dictionary, Other> value;

    [[nodiscard]] const std::string* string() const { return std::get_if<std::string>(&value); }
    [[nodiscard]] const Array* array() const { return std::get_if<Array>(&value); }
    [[nodiscard]] const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
    // Booleans, integers and reals as a number (true is 1); nothing for any other type.
    [[nodiscard]] std::optional<double> number() const;
    // A dictionary's member; nothing for a missing key or a value that is no dictionary.
    [[nodiscard]] const Value* member(std::string_view key) const;

    bool operator==(const Value& other) const;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member&) const = default;
};

// Lists we read (managed preferences, bundles' Info.plists, agent definitions) are small and
// shallow. Larger or deeper input is refused before the library parses it: its parsers, its
// release of a parsed list and the conversion here all recurse once per level, and a binary
// list may name one object many times, which the library builds anew each time.
inline constexpr std::size_t kMaxSize = std::size_t{1} << 20;    // bytes
inline constexpr int kMaxDepth = 64;                             // arrays and dictionaries within each other
inline constexpr std::size_t kMaxValues = std::size_t{1} << 18;  // values a binary list unfolds to

// An XML or binary property list; nothing when the bytes are neither or exceed a limit above,
// and then `refusal` (when given) says why, for a log line.
[[nodiscard]] std::optional<Value> parse(std::string_view bytes, std::string* refusal = nullptr);

// A list the library has parsed (its `plist_t`) as a value. The conversion keeps to kMaxDepth
// by itself, so the checks that parse makes first are not the only bound on its recursion.
[[nodiscard]] std::optional<Value> fromLibraryNode(void* node, std::string* refusal = nullptr);

}  // namespace tervix::platform::plist
