#include "Hook/Handlers/EventHandlers.h"
#include "Platform/Text/Characters.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

constexpr std::size_t kMaxArrayElements = 50;

std::string firstCharacters(std::string_view text, std::size_t count) {
    return std::string(platform::text::prefixCharacters(text, count));
}

// A value as the summary of an unlisted tool shows it: strings as they are, else compact JSON.
std::string textForm(const json::Value& value) {
    return value.is_string() ? value.get<std::string>() : json::dumpCompactPlain(value);
}

}  // namespace

std::string summarizeToolInput(std::string_view toolName, const json::Value& input) {
    if (!input.is_object() || input.empty()) return "";
    if (toolName == "Bash") return firstCharacters(stringMember(input, "command"), 200);
    if (toolName == "Read" || toolName == "Write" || toolName == "Edit") return stringMember(input, "file_path");
    if (toolName == "Grep") {
        std::string pattern = stringMember(input, "pattern");
        const std::string path = stringMember(input, "path");
        return path.empty() ? pattern : pattern + " in " + path;
    }
    if (toolName == "Glob") return stringMember(input, "pattern");
    if (toolName == "WebSearch") return stringMember(input, "query");
    if (toolName == "WebFetch") return stringMember(input, "url");
    if (toolName == "Task") {
        std::string description = stringMember(input, "description");
        const std::string type = stringMember(input, "subagent_type");
        return type.empty() ? description : "[" + type + "] " + description;
    }
    // Keys are held in byte order, so "first" is the smallest key.
    const auto first = input.begin();
    return first.key() + "=" + firstCharacters(textForm(first.value()), 100);
}

std::string summarizeToolOutput(std::string_view /*toolName*/, const json::Value& response) {
    if (!response.is_object() || response.empty()) return "";
    if (const std::string content = stringMember(response, "content"); !content.empty())
        return firstCharacters(content, 200);
    if (const std::string filePath = stringMember(response, "filePath"); !filePath.empty()) return "file:" + filePath;
    return "";
}

json::Value truncateJSON(const json::Value& value, std::size_t maxChars) {
    if (value.is_string()) return firstCharacters(value.get_ref<const std::string&>(), maxChars);
    if (value.is_object()) {
        json::Value out = json::Value::object();
        for (const auto& [key, member] : value.items())
            out[key] = truncateJSON(member, maxChars);
        return out;
    }
    if (value.is_array()) {
        json::Value out = json::Value::array();
        const std::size_t kept = std::min(value.size(), kMaxArrayElements);
        for (std::size_t i = 0; i < kept; ++i)
            out.push_back(truncateJSON(value[i], maxChars));
        return out;
    }
    return value;
}

}  // namespace tervix::EventRouter
