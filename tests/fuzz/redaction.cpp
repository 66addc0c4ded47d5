// Redaction of outside text: findings name each rule at most once with a positive count, text
// without findings comes back unchanged, and valid UTF-8 stays valid.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Text/Utf8.h"
#include "ProxyExtension/Capture/DLP.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto redaction = tervix::DLP::redact(text);
    std::set<std::string> types;
    for (const auto& finding : redaction.findings) {
        if (finding.count <= 0 || !types.insert(finding.type).second) __builtin_trap();
    }
    if (redaction.findings.empty() && redaction.text != text) __builtin_trap();
    if (tervix::platform::text::isValidUtf8(text) && !tervix::platform::text::isValidUtf8(redaction.text))
        __builtin_trap();
    return 0;
}
