// The uploader's redaction of outside text: findings name each pattern at most once with a
// positive count, a body always comes back as an object or a list, text without findings comes
// back unchanged, and valid UTF-8 stays valid.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "FlowUploader/DLP.h"
#include "Platform/Text/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    namespace DLP = tervix::flowuploader::DLP;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto redaction = DLP::redactText(text);
    std::set<std::string> types;
    for (const auto& finding : redaction.findings) {
        if (finding["count"].get<std::int64_t>() <= 0 || !types.insert(finding["type"].get<std::string>()).second)
            __builtin_trap();
    }
    if (redaction.findings.empty() && redaction.text != text) __builtin_trap();
    if (tervix::platform::text::isValidUtf8(text) && !tervix::platform::text::isValidUtf8(redaction.text))
        __builtin_trap();

    const tervix::platform::json::Value body = std::string(text);
    const auto wrapped = DLP::redact(&body);
    if (!wrapped.value.is_object() && !wrapped.value.is_array()) __builtin_trap();
    if (DLP::merge(wrapped.findings, redaction.findings).size() != types.size()) __builtin_trap();
    return 0;
}
