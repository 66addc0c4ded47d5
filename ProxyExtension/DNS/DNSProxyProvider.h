#pragma once

#include <memory>
#include <string>

#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "ProxyExtension/Capture/CapturePolicy.h"
#include "ProxyExtension/DNS/DNSFlow.h"

namespace tervix {

// The extension's DNS proxy: every UDP flow goes to a DNSFlow whose host test is the capture
// policy's encrypted-client-hello suppression for capture hosts. DNS over TCP is left to the
// system.
class DNSProxyProvider final : public platform::NEDNSProxyProvider {
public:
    [[nodiscard]] static std::shared_ptr<DNSProxyProvider> make();
    // A policy read from `stateDirectory`, and flows with the given dependencies.
    [[nodiscard]] static std::shared_ptr<DNSProxyProvider> make(std::string stateDirectory,
                                                                DNSFlow::Dependencies flowDependencies = {});

    void startProxy(const Options& options, StartCompletion completion) override;
    void stopProxy(long reason, StopCompletion completion) override;
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override;

private:
    DNSProxyProvider(std::shared_ptr<CapturePolicy> policy, DNSFlow::Dependencies flowDependencies);

    const platform::Logger log_{"dev.tervix.setup.dnsproxy", "dns"};
    const std::shared_ptr<CapturePolicy> policy_;
    const DNSFlow::Dependencies flowDependencies_;
};

}  // namespace tervix
