/*
 * Applies redaction rules to a text one after another, each rule scanning what the previous ones
 * left, and records how many matches each rule replaced. It also turns findings into JSON and
 * merges request and response findings by type.
 */
#include "ProxyExtension/Capture/DLP.h"

#include <algorithm>

#include "Platform/Log/Log.h"
#include "ProxyExtension/Capture/DLPRules.h"
#include "ProxyExtension/Capture/DLPScan.h"
#include "Shared/Redaction.h"

namespace tervix::DLP {
namespace {

const platform::Logger& log() {
    static const platform::Logger logger("dev.tervix.setup.proxymonitor", "capture");
    return logger;
}

}  // namespace

std::string placeholder(std::string_view type) {
    return redactionPlaceholder(type);
}

const std::vector<Pattern>& patterns() {
    // Compiled on first call and shared afterwards; a rule whose stored form fails to compile is
    // skipped, so the list can be shorter than kRules.
    static const std::vector<Pattern> compiled = [] {
        std::vector<Pattern> out;
        for (const Rule& rule : kRules) {
            if (auto regex = platform::Regex::compile(rule.stored))
                out.push_back({std::string(rule.type), std::move(*regex), rule.matching});
        }
        return out;
    }();
    return compiled;
}

Redaction redact(std::string_view text) {
    // The limit grows with length: a 64 KiB text gives 256 + 64 * 4 = 512 steps per rule.
    return redactWith(patterns(), text, timeLimitFor(text.size()));
}

Redaction redactWith(std::span<const Pattern> rules, std::string_view text, std::int32_t timeLimit) {
    // One UTF-16 copy serves every rule; the text is converted back only when a rule replaced.
    platform::RegexSubject current(text);
    bool changed = false;
    Redaction out;
    for (const Pattern& rule : rules) {
        const platform::RegexMatches found = detail::scan(rule, current, timeLimit);
        const std::string replacement = placeholder(rule.type);
        if (found.timedOut) {
            // Fail closed: text the rule could not finish reading leaves as the placeholder only.
            log().error("redaction rule %{public}s ran out of time; text replaced whole", rule.type);
            // Later rules then scan only this placeholder text.
            current = platform::RegexSubject(replacement);
            changed = true;
            out.findings.push_back({rule.type, 1});
            continue;
        }
        if (found.spans.empty()) continue;
        // Spans are offsets into the current UTF-16 text, so each rule's replacements are applied
        // before the next rule scans.
        current = current.replacing(found.spans, replacement);
        changed = true;
        out.findings.push_back({rule.type, static_cast<std::int64_t>(found.spans.size())});
    }
    if (changed) {
        out.text = current.utf8();
    } else {
        // With no replacement the input is returned as given, with no conversion back from UTF-16.
        out.text = std::string(text);
    }
    return out;
}

platform::json::Value findingsJSON(std::span<const Finding> findings) {
    platform::json::Value out = platform::json::Value::array();
    for (const Finding& finding : findings)
        out.push_back({{"count", finding.count}, {"type", finding.type}});
    return out;
}

std::vector<Finding> mergeFindings(std::span<const Finding> request, std::span<const Finding> response) {
    std::vector<Finding> out;
    for (const auto list : {request, response}) {
        for (const Finding& finding : list) {
            // Example: request [email 2, ssn 1] and response [email 1, api_key 1] give [email 3,
            // ssn 1, api_key 1].
            auto it = std::find_if(out.begin(), out.end(), [&](const Finding& f) { return f.type == finding.type; });
            if (it == out.end()) {
                out.push_back(finding);
            } else {
                it->count += finding.count;
            }
        }
    }
    return out;
}

}  // namespace tervix::DLP
