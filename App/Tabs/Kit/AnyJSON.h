#pragma once

#include <map>
#include <string>
#include <vector>

#include "Platform/Json/Json.h"

namespace tervix::app {

// Any JSON value, nested to any depth. Decoding one never fails.
struct AnyJSON {
    enum class Kind { object, array, string, number, boolean, null };
    Kind kind = Kind::null;
    std::map<std::string, AnyJSON> object;  // keys in byte order, which is Unicode scalar order
    std::vector<AnyJSON> array;
    std::string string;
    double number = 0;
    bool boolean = false;

    [[nodiscard]] static AnyJSON from(const platform::json::Value& json);
};

// The one-line text of a value: "{…}", "[N items]", a quoted text, a number, true/false, null.
[[nodiscard]] std::string prettyValue(const AnyJSON& value);

}  // namespace tervix::app
