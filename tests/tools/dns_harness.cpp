// Receives DNS datagrams on a loopback UDP port and hands them to the extension's DNS-proxy
// provider as UDP flows whose datagrams were sent to a configured resolver endpoint. The
// capture policy and diag.log are the ones of the shared state folder (below
// TERVIX_SANDBOX_ROOT when set). Runs until SIGTERM or SIGINT, or --max-seconds.
//
// dns_harness --destination HOST:PORT --port-file FILE [--max-seconds S]
#include <signal.h>

#include <ctime>
#include <future>
#include <iostream>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/NetworkExtension/testing/LoopbackUDPDriver.h"
#include "ProxyExtension/DNS/DNSProxyProvider.h"
#include "Shared/DiagLog.h"
#include "tests/tools/HarnessOptions.h"

int main(int argc, char** argv) {
    using namespace tervix;
    const auto options = harness::parseOptions(argc, argv);
    const std::string destination = options ? harness::option(*options, "destination") : "";
    const auto colon = destination.rfind(':');
    if (!options || colon == std::string::npos || harness::option(*options, "port-file").empty()) {
        std::cerr << "usage: dns_harness --destination HOST:PORT --port-file FILE [--max-seconds S]\n";
        return 2;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread starts

    auto provider = DNSProxyProvider::make();
    std::promise<void> started;
    provider->startProxy({}, [&](auto) { started.set_value(); });
    started.get_future().wait();

    auto driver = platform::LoopbackUDPDriver::start(
        platform::NWHostEndpoint{destination.substr(0, colon), destination.substr(colon + 1)},
        [provider](std::shared_ptr<platform::NEAppProxyFlow> flow) {
            return provider->handleNewFlow(std::move(flow));
        });
    if (!driver ||
        !platform::fs::replaceFile(harness::option(*options, "port-file"), std::to_string(driver->port()), 0644)) {
        std::cerr << "dns_harness: no loopback port\n";
        return 1;
    }
    const timespec limit{std::stol(harness::option(*options, "max-seconds", "120")), 0};
    (void)sigtimedwait(&stopSignals, nullptr, &limit);

    driver.reset();
    provider->stopProxy(0, [] {});
    DiagLog::flush();
    return 0;
}
