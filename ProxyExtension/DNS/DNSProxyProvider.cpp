/*
 * Claims each UDP DNS flow for a new DNSFlow, and logs start and stop, completing both at once.
 * The provider keeps no reference to the flows; each DNSFlow lives on its own pending reads and
 * forwards.
 */
#include "ProxyExtension/DNS/DNSProxyProvider.h"

#include "Platform/NetworkExtension/NEAppProxyUDPFlow.h"
#include "Shared/DiagLog.h"

namespace tervix {

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make() {
    // Empty dependencies give the flows real time and real sockets.
    return std::shared_ptr<DNSProxyProvider>(new DNSProxyProvider(std::make_shared<CapturePolicy>(), {}));
}

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::make(std::string stateDirectory,
                                                         DNSFlow::Dependencies flowDependencies) {
    return std::shared_ptr<DNSProxyProvider>(
        new DNSProxyProvider(std::make_shared<CapturePolicy>(std::move(stateDirectory)), std::move(flowDependencies)));
}

DNSProxyProvider::DNSProxyProvider(std::shared_ptr<CapturePolicy> policy, DNSFlow::Dependencies flowDependencies)
    : policy_(std::move(policy)), flowDependencies_(std::move(flowDependencies)) {}

void DNSProxyProvider::startProxy(const Options& /*options*/, StartCompletion completion) {
    DiagLog::log("dnsproxy", std::string("startProxy suppressECH=") + (policy_->suppressECH() ? "true" : "false"));
    log_.info("Tervix DNS proxy started");
    // The start options are not read; the proxy reports that it started with no error.
    completion(std::nullopt);
}

void DNSProxyProvider::stopProxy(long reason, StopCompletion completion) {
    DiagLog::log("dnsproxy", "stopProxy reason=" + std::to_string(reason));
    log_.info("Tervix DNS proxy stopped (reason=%{public}ld)", reason);
    completion();
}

bool DNSProxyProvider::handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) {
    auto udp = std::dynamic_pointer_cast<platform::NEAppProxyUDPFlow>(flow);
    // Returning false leaves non-UDP flows unclaimed.
    if (!udp) return false;
    DiagLog::log("dnsproxy", "DNS flow arrived");
    auto isAIHost = [policy = policy_](const std::string& host) {
        // Both policy checks run on every query, not once per flow, and the lambda shares
        // ownership of the policy, so the policy outlives the provider if flows do.
        return policy->suppressECH() && policy->isCaptureHost(host);
    };
    DNSFlow::make(std::move(udp), std::move(isAIHost), log_, flowDependencies_)->start();
    return true;
}

}  // namespace tervix
