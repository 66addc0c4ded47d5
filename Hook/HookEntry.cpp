#include "Hook/HookEntry.h"

#include "Platform/Log/Log.h"

namespace tervix::HookEntry {
namespace json = platform::json;

namespace {
const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "hook");
    return instance;
}
}  // namespace

Reply runHookMode(const CommandLine& line, std::string_view input, const Router& route) {
    if (input.empty()) return {std::string(EventRouter::kContinueReply), 0};
    auto payload = json::parseObject(input);
    if (!payload) {
        logger().error("hook: malformed stdin JSON, falling open");
        return {std::string(EventRouter::kContinueReply), 0};
    }
    const EventRouter::Outcome outcome = route(*payload, line.requestedProfile, line.processName());
    return {outcome.renderJSON(), 0};
}

Reply runInstallMode(const CommandLine& line, const std::string& ownPath) {
    (void)line;
    (void)ownPath;
    const bool installed = false;
    return {json::dumpCompactPlain(json::Value{{"installed", installed}}), installed ? 0 : 1};
}

Reply fallbackReply(const CommandLine& line) {
    if (line.installApp) return {R"({"installed":false})", 1};
    return {std::string(EventRouter::kContinueReply), 0};
}

}  // namespace tervix::HookEntry
