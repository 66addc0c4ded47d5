#pragma once

#include "Platform/Json/Json.h"

namespace tervix {

// One free-form JSON value inside the session state: null, a Boolean, a signed 64-bit
// integer, a double, a string, or arrays and objects of these.
// Its implicit moves only move the JSON value, whose moves are noexcept.
struct AnyCodable {  // NOLINT(bugprone-exception-escape)
    platform::json::Value value;

    // Never fails: an unsigned number beyond int64 becomes a double, anything else unknown null.
    static AnyCodable decode(const platform::json::Value& json);
    [[nodiscard]] platform::json::Value encode() const;

    friend bool operator==(const AnyCodable&, const AnyCodable&) = default;
};

}  // namespace tervix
