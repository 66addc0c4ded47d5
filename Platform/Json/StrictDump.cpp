/*
 * Pretty-prints with the strict UTF-8 handler and turns its exception on an invalid string into
 * nothing.
 */
#include "Platform/Json/StrictDump.h"

namespace tervix::platform::json {

std::optional<std::string> dumpPrettyStrict(const Value& value) {
    try {
        return value.dump(2, ' ', false, Value::error_handler_t::strict);
    } catch (const Value::exception&) {
        return std::nullopt;
    }
}

}  // namespace tervix::platform::json
