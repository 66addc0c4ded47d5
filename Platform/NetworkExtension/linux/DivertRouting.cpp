/*
 * Installs and removes, through the ip tool, a policy rule that sends packets carrying the divert
 * mark to a private table, and a route in that table that makes every address local on the
 * loopback device. Each call passes the family flag and waits at most kToolTimeout.
 */
#include "Platform/NetworkExtension/linux/DivertRouting.h"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::platform::divertRouting {
namespace {

constexpr std::chrono::milliseconds kToolTimeout{5000};
// More copies of our rule than any sequence of crashed runs leaves behind.
constexpr int kMaxStaleRules = 16;

bool runIp(int family, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), family == AF_INET ? "-4" : "-6");
    const auto run = tools::runTool(tools::programFor(tools::kIp), arguments, kToolTimeout);
    // Success requires that the tool started, did not time out and exited with 0.
    return run.started && !run.timedOut && run.exitStatus == 0;
}

std::vector<std::string> ruleArguments(std::string_view verb) {
    return {"rule", std::string(verb), "fwmark", std::to_string(kDivertMark), "lookup", std::to_string(kTable)};
}

void removeFamily(int family) {
    // Each run deletes one matching rule, until the tool fails because none is left or
    // kMaxStaleRules runs are done.
    for (int i = 0; i < kMaxStaleRules && runIp(family, ruleArguments("del")); ++i) {
    }
    (void)runIp(family, {"route", "flush", "table", std::to_string(kTable)});
}

}  // namespace

bool install(int family) {
    // Clearing first keeps repeated installs from stacking duplicate rules.
    removeFamily(family);
    const std::string everywhere = family == AF_INET ? "0.0.0.0/0" : "::/0";
    return runIp(family, ruleArguments("add")) &&
           runIp(family, {"route", "replace", "local", everywhere, "dev", "lo", "table", std::to_string(kTable)});
}

void remove() {
    removeFamily(AF_INET);
    removeFamily(AF_INET6);
}

}  // namespace tervix::platform::divertRouting
