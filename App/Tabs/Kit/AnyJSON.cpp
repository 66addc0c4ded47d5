/*
 * Turns parsed JSON into the AnyJSON tree and renders any such value as one short line of text.
 * from recurses through arrays and objects, so the whole tree is copied out of the parser's value.
 * prettyValue shows containers only by their shape and sends numbers to numberText, which prints
 * whole values without a fraction.
 */
#include "App/Tabs/Kit/AnyJSON.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tervix::app {

// A value that is none of the kinds tested below keeps the default null kind, so decoding never
// fails.
AnyJSON AnyJSON::from(const platform::json::Value& json) {
    AnyJSON out;
    if (json.is_null()) return out;
    if (json.is_boolean()) {
        out.kind = Kind::boolean;
        out.boolean = json.get<bool>();
    } else if (json.is_number()) {
        out.kind = Kind::number;
        out.number = json.get<double>();
    } else if (json.is_string()) {
        out.kind = Kind::string;
        out.string = json.get<std::string>();
    } else if (json.is_array()) {
        out.kind = Kind::array;
        for (const auto& item : json)
            out.array.push_back(from(item));
    } else if (json.is_object()) {
        out.kind = Kind::object;
        // emplace keeps the first entry if two keys are equal.
        for (const auto& [key, item] : json.items())
            out.object.emplace(key, from(item));
    }
    return out;
}

namespace {

std::string numberText(double value) {
    // Integral values inside the signed 64-bit range print as integers; the range's upper end,
    // 2^63, is itself outside it and must not be converted.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    // 3.0 prints "3" and -2^63 converts exactly, while 2^63 fails the strict upper test and takes
    // the exponent path below.
    if (std::isfinite(value) && value == std::trunc(value) && value >= -kTwoTo63 && value < kTwoTo63)
        return std::to_string(static_cast<std::int64_t>(value));
    // Integral values past the range print in exponent form, so they never read as integers.
    const bool integral = std::isfinite(value) && value == std::trunc(value);
    // With no precision, to_chars writes the shortest text that reads back as the same double: 0.1
    // gives "0.1" and 1e19 gives "1e+19". NaN and infinities are not finite, so they take the
    // plain branch.
    std::array<char, 64> buffer{};
    const auto result =
        integral ? std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific)
                 : std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return {buffer.data(), result.ptr};
}

}  // namespace

// Objects show no keys, arrays show only their count, and strings are put in quotes as they stand.
std::string prettyValue(const AnyJSON& value) {
    switch (value.kind) {
        case AnyJSON::Kind::object:
            return "{…}";
        case AnyJSON::Kind::array:
            return "[" + std::to_string(value.array.size()) + " items]";
        case AnyJSON::Kind::string:
            return "\"" + value.string + "\"";
        case AnyJSON::Kind::number:
            return numberText(value.number);
        case AnyJSON::Kind::boolean:
            return value.boolean ? "true" : "false";
        case AnyJSON::Kind::null:
            break;
    }
    return "null";
}

}  // namespace tervix::app
