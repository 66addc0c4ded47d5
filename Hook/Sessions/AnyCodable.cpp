#include "Hook/Sessions/AnyCodable.h"

#include <limits>

namespace tervix {
namespace json = platform::json;

namespace {
json::Value normalized(const json::Value& in) {
    switch (in.type()) {
        case json::Value::value_t::null:
            return nullptr;
        case json::Value::value_t::boolean:
            return in.get<bool>();
        case json::Value::value_t::number_integer:
            return in.get<std::int64_t>();
        case json::Value::value_t::number_unsigned: {
            const auto u = in.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
            return static_cast<double>(u);
        }
        case json::Value::value_t::number_float:
            return in.get<double>();
        case json::Value::value_t::string:
            return in;
        case json::Value::value_t::array: {
            json::Value out = json::Value::array();
            for (const auto& item : in)
                out.push_back(normalized(item));
            return out;
        }
        case json::Value::value_t::object: {
            json::Value out = json::Value::object();
            for (const auto& [key, item] : in.items())
                out[key] = normalized(item);
            return out;
        }
        default:
            return nullptr;
    }
}
}  // namespace

AnyCodable AnyCodable::decode(const json::Value& in) {
    return AnyCodable{normalized(in)};
}

json::Value AnyCodable::encode() const {
    return normalized(value);
}

}  // namespace tervix
