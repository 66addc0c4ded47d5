#pragma once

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

// An XML or binary property list; nothing when the bytes are neither.
[[nodiscard]] std::optional<Value> parse(std::string_view bytes);

}  // namespace tervix::platform::plist
