/*
 * Wraps nlohmann::json with entry points that do not throw on malformed input. Parsing runs a
 * nesting scan first, then the library's parser. The typed getters all look members up through
 * member and return nothing for an absent member or one of another type, with asInt holding the
 * integer rule. The dump helpers replace invalid UTF-8 rather than throw.
 */
#include "Platform/Json/Json.h"

#include <cmath>
#include <limits>

namespace tervix::platform::json {
namespace {

// One linear pass that rejects nesting beyond kMaxDepth before the parser sees it.
bool depthWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string,
            // and brackets inside strings never count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            // Depth may go below zero on stray closers; such text is malformed and the parser
            // refuses it afterwards.
            --depth;
        }
    }
    return true;
}

std::string escapeSlashes(std::string text) {
    // "/" can only stand inside strings in JSON text, so every one of them is escaped.
    size_t count = 0;
    for (char c : text)
        count += c == '/';
    if (count == 0) return text;
    std::string out;
    out.reserve(text.size() + count);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::optional<Value> parse(std::string_view text) {
    if (!depthWithinLimit(text)) return std::nullopt;
    // With allow_exceptions false, a parse error yields a discarded value instead of an exception.
    Value value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<Value> parseObject(std::string_view text) {
    auto value = parse(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

ObjectParse parseObjectExplained(std::string_view text) {
    if (!depthWithinLimit(text)) return {std::nullopt, "nested deeper than " + std::to_string(kMaxDepth) + " levels"};
    try {
        // Exceptions are allowed here so the parser's message can become the returned reason.
        Value value = Value::parse(text.begin(), text.end());
        if (!value.is_object())
            return {std::nullopt, std::string("the top level is a JSON ") + value.type_name() + ", not an object"};
        return {std::move(value), {}};
    } catch (const nlohmann::json::exception& e) {
        // Drops the leading bracketed exception id, up to and including the first "] ".
        std::string reason = e.what();
        if (const size_t close = reason.find("] ");
            reason.starts_with("[json.exception.") && close != std::string::npos)
            reason.erase(0, close + 2);
        // Everything from "; last read: " on is cut, since it echoes input bytes, but a later ";
        // expected ..." part is put back.
        if (const size_t lastRead = reason.find("; last read: "); lastRead != std::string::npos) {
            const size_t expected = reason.rfind("; expected ");
            reason = reason.substr(0, lastRead) +
                     (expected != std::string::npos && expected > lastRead ? reason.substr(expected) : std::string());
        }
        return {std::nullopt, std::move(reason)};
    }
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> getString(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get_ref<const std::string&>();
}

std::optional<bool> getBool(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::int64_t> asInt(const Value& value) {
    // Non-negative integers are parsed as unsigned, so they go through the range check below
    // rather than a conversion that could wrap.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // For example 9223372036854775808 parses as unsigned and is refused here.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // A float such as 1e3 yields 1000; 1.5, 1e19, NaN and infinities yield nothing.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is not representable as int64; the range check is on the open interval.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> getInt(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v == nullptr ? std::nullopt : asInt(*v);
}

std::optional<double> getNumber(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    // Any number, integer or float, is read as a double, so integers beyond 2^53 may lose
    // precision.
    return v->get<double>();
}

const Value* getObject(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_object() ? v : nullptr;
}

const Value* getArray(const Value& object, std::string_view key) {
    const Value* v = member(object, key);
    return v != nullptr && v->is_array() ? v : nullptr;
}

std::optional<std::vector<std::string>> getStringArray(const Value& object, std::string_view key) {
    const Value* array = getArray(object, key);
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const auto& item : *array) {
        // One non-string item makes the whole member absent instead of returning the strings read
        // so far.
        if (!item.is_string()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

std::string dumpCompactPlain(const Value& value) {
    // Indent -1 gives compact output; the replace handler writes invalid UTF-8 as U+FFFD instead
    // of throwing.
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dumpCompact(const Value& value) {
    return escapeSlashes(dumpCompactPlain(value));
}

std::string dumpPretty(const Value& value) {
    return value.dump(2, ' ', false, Value::error_handler_t::replace);
}

}  // namespace tervix::platform::json
