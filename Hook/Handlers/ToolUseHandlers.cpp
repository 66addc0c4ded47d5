#include <algorithm>
#include <string>
#include <vector>

#include "Hook/Guard/GuardSettingsLoader.h"
#include "Hook/Guard/RuleEvaluator.h"
#include "Hook/Handlers/EventHandlers.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Paths/StandardizedPath.h"
#include "Platform/Text/AsciiCase.h"

namespace tervix::EventRouter {
namespace json = platform::json;

namespace {

constexpr std::string_view kEvent = "PreToolUse";
constexpr std::string_view kFailClosedText =
    "Tervix policy check failed and tenant default is deny \u2014 controlplane is unreachable. Configure "
    "[claude-code] policy_check_fail_default=allow to override.";
constexpr std::string_view kFailAskText =
    "Policy check failed (controlplane unreachable); proceeding requires confirmation.";

// What one decision has gathered so far: the texts that ask the user to confirm.
struct Decision {
    SessionState& state;
    const std::string& toolName;
    const ObserveClient& client;
    std::vector<std::string> asks;

    void ask(std::string text, std::string_view rule) {
        emitGuardDecision(state, toolName, "ask", {text}, rule, client);
        asks.push_back(std::move(text));
    }
    [[nodiscard]] Outcome result() const {
        if (asks.empty()) return Outcome::proceed();
        std::string text = "Tervix: ";
        for (size_t i = 0; i < asks.size(); ++i)
            text += (i == 0 ? "" : "; ") + asks[i];
        return Outcome::ask(std::string(kEvent), std::move(text));
    }
};

bool holds(const std::vector<std::string>& files, const std::string& path) {
    return std::find(files.begin(), files.end(), path) != files.end();
}

// A teammate in the same folder already changed this file (compared in standard form).
void checkCoworkConflict(Decision& decision, const std::string& filePath, const GuardConfig& config) {
    const SessionState& state = decision.state;
    if (!state.is_cowork || !config.detect_file_conflicts) return;
    const auto peer = SessionStore::findCoworkPeer(state.cwd, state.session_id);
    if (!peer) return;
    const std::string wanted = platform::paths::standardized(filePath);
    for (const std::string& changed : peer->modified_files) {
        if (platform::paths::standardized(changed) == wanted) {
            decision.ask("Cowork conflict: teammate already modified " + filePath, "cowork_conflict");
            return;
        }
    }
}

// The session's count of distinct changed files against its limits; neither limit denies.
void checkFileCount(Decision& decision, const std::string& filePath, const GuardConfig& config) {
    const auto& files = decision.state.modified_files;
    if (holds(files, filePath)) return;
    const auto count = static_cast<std::int64_t>(files.size());
    const std::int64_t next = count + 1;
    std::string text;
    if (config.max_file_changes >= 1 && count >= config.max_file_changes) {
        text = "Session has modified " + std::to_string(next) +
               " files (limit: " + std::to_string(config.max_file_changes) + ")";
    } else if (config.warn_file_changes >= 1 && next == config.warn_file_changes) {
        text = "Session has modified " + std::to_string(next) + " files \u2014 approaching limit";
    } else {
        return;
    }
    decision.ask(std::move(text), "session_scope");
}

bool hasPolicyCheck(const TervixHookConfig& config) {
    return !config.apiUrl.empty() && !config.apiKey.empty() && !config.agentSlug.empty();
}

// The control plane's word on the call; a deny ends the decision, anything else adds to it.
std::optional<Outcome> checkPolicy(Decision& decision) {
    const ObserveClient& client = decision.client;
    const auto answer =
        client.checkPolicy("claude-code", "tool:" + decision.toolName, decision.state.run_id, std::nullopt, "", "");
    if (answer) {
        const std::string action = platform::text::asciiLowercased(answer->action);
        if (action == "block") {
            const std::string reason = answer->reason.empty() ? "Policy violation" : answer->reason;
            emitGuardDecision(decision.state, decision.toolName, "policy_block", {reason}, "server-side", client);
            return Outcome::deny(std::string(kEvent), "Tervix policy blocked: " + reason);
        }
        if (action == "warn") {
            const std::string reason = answer->reason.empty() ? "Policy warning" : answer->reason;
            decision.asks.push_back("Policy warning: " + reason);
            emitGuardDecision(decision.state, decision.toolName, "policy_warn", {reason}, "server-side", client);
        }
        return std::nullopt;
    }
    const std::string& failDefault = client.configuration().policyCheckFailDefault;
    logger().error("PreToolUse policy check failed; applying fail-default=%s", failDefault);
    if (failDefault == "deny") return Outcome::deny(std::string(kEvent), std::string(kFailClosedText));
    if (failDefault == "ask") decision.asks.emplace_back(kFailAskText);
    return std::nullopt;
}

json::Value toolInputOf(const Record& data) {
    const json::Value* input = json::getObject(data, "tool_input");
    return input != nullptr ? *input : json::Value::object();
}

// With nowhere to keep session state there is no run to report to and no count of changed
// files, but the rules that read only the call itself still hold: what the guard blocks is
// denied and what it warns of asks, so another user who spoils the state folder silences nothing.
Outcome guardWithoutState(const Record& data) {
    const std::string toolName = json::getString(data, "tool_name").value_or("");
    const std::string cwd = json::getString(data, "cwd").value_or("");
    const GuardConfig config = HookHandler::loadEffectiveConfig(cwd);
    const Verdict verdict = RuleEvaluator::checkToolUse(toolName, toolInputOf(data), config, cwd);
    switch (verdict.action) {
        case Verdict::Action::allow:
            break;
        case Verdict::Action::warn:
            return Outcome::ask(std::string(kEvent), "Tervix: " + verdict.message);
        case Verdict::Action::block:
            return Outcome::deny(std::string(kEvent), "Tervix guard: " + verdict.message);
    }
    return Outcome::proceed();
}

}  // namespace

const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook.router");
    return instance;
}

Outcome handlePreToolUse(const Record& data, const ObserveClient& client) {
    const std::string sessionID = sessionIDOf(data);
    auto state = loadStateFresh(sessionID, &data, client);
    if (!state && !sessionID.empty() && !SessionStore::canKeepState()) return guardWithoutState(data);
    if (!state || state->run_id.empty()) return Outcome::proceed();

    const std::string toolName = json::getString(data, "tool_name").value_or("");
    const json::Value toolInput = toolInputOf(data);

    const GuardConfig config = HookHandler::loadEffectiveConfig(state->cwd);
    const Verdict verdict = RuleEvaluator::checkToolUse(toolName, toolInput, config, state->cwd);

    Decision decision{*state, toolName, client, {}};
    switch (verdict.action) {
        case Verdict::Action::allow: {
            const std::string filePath = json::getString(toolInput, "file_path").value_or("");
            if (isFileWrite(toolName) && !filePath.empty()) {
                checkCoworkConflict(decision, filePath, config);
                checkFileCount(decision, filePath, config);
            }
            break;
        }
        case Verdict::Action::warn:
            decision.ask(verdict.message, verdict.category);
            break;
        case Verdict::Action::block:
            emitGuardDecision(*state, toolName, "deny", {verdict.message}, verdict.category, client);
            return Outcome::deny(std::string(kEvent), "Tervix guard: " + verdict.message);
    }

    if (hasPolicyCheck(client.configuration())) {
        if (auto denied = checkPolicy(decision)) return std::move(*denied);
    }
    return decision.result();
}

}  // namespace tervix::EventRouter
