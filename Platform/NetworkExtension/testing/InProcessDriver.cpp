/*
 * Plays the system for a transparent proxy provider within the process. Flows built over socket
 * pairs, or from connections to a loopback listener, are offered to the attached provider.
 * Settings are recorded, or failed on request, with completions delivered on the global dispatch
 * queue. State touched by listener threads and completions is guarded by `mutex_`, and the
 * provider is held weakly. `serve` attaches and starts the provider, then writes the listening
 * port to the announced file once the start succeeds.
 */
#include "Platform/NetworkExtension/testing/InProcessDriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Network/NetworkError.h"
#include "Platform/Network/NoDelay.h"

namespace tervix::platform {

std::shared_ptr<InProcessDriver> InProcessDriver::make() {
    // The constructor is private, so `make_shared` cannot reach it. Shared ownership is needed
    // because `attach` and `serve` call `shared_from_this`.
    return std::shared_ptr<InProcessDriver>(new InProcessDriver());
}

InProcessDriver::~InProcessDriver() {
    // Each accept loop checks the flag at least every 100 ms, so the joins finish shortly after.
    stopping_ = true;
    for (auto& thread : listeners_)
        if (thread.joinable()) thread.join();
}

InProcessDriver::ClientFlow InProcessDriver::makeTCPFlow(NWEndpoint remoteEndpoint,
                                                         std::optional<std::vector<std::uint8_t>> auditToken,
                                                         std::optional<NetworkError> openResult) {
    return makeTCPFlow(std::move(remoteEndpoint), NEFlowMetaData{std::move(auditToken)}, std::move(openResult));
}

InProcessDriver::ClientFlow InProcessDriver::makeTCPFlow(NWEndpoint remoteEndpoint, NEFlowMetaData metaData,
                                                         std::optional<NetworkError> openResult) {
    int pair[2] = {-1, -1};
    // On failure the result is empty: a null flow and no client descriptor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    ClientFlow made;
    made.client.reset(pair[0]);
    made.flow = NEAppProxyTCPFlow::make(UniqueFd(pair[1]), std::move(remoteEndpoint), std::move(metaData),
                                        std::move(openResult));
    return made;
}

void InProcessDriver::attach(const std::shared_ptr<NETransparentProxyProvider>& provider) {
    provider->attachDriver(shared_from_this());
    std::lock_guard lock(mutex_);
    provider_ = provider;
}

std::shared_ptr<NETransparentProxyProvider> InProcessDriver::provider() const {
    std::lock_guard lock(mutex_);
    return provider_.lock();
}

bool InProcessDriver::offer(const std::shared_ptr<NEAppProxyFlow>& flow) {
    auto target = provider();
    // Counted as declined both when no provider is attached or alive and when it refuses the flow.
    const bool taken = target && target->handleNewFlow(flow);
    if (!taken) {
        std::lock_guard lock(mutex_);
        ++declined_;
    }
    return taken;
}

void InProcessDriver::failSettings(std::optional<NetworkError> error) {
    std::lock_guard lock(mutex_);
    // The error stays set for every later application until it is cleared with none.
    settingsError_ = std::move(error);
}

std::vector<NETransparentProxyNetworkSettings> InProcessDriver::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return applied_;
}

size_t InProcessDriver::declinedFlows() const {
    std::lock_guard lock(mutex_);
    return declined_;
}

void InProcessDriver::applySettings(const NETransparentProxyNetworkSettings& settings, SettingsCompletion completion) {
    std::optional<NetworkError> error;
    {
        std::lock_guard lock(mutex_);
        error = settingsError_;
        // A failed application is not recorded.
        if (!error) applied_.push_back(settings);
    }
    // The completion runs on another thread, never within `applySettings` itself.
    DispatchQueue::global()->async([completion = std::move(completion), error] { completion(error); });
}

std::optional<std::uint16_t> InProcessDriver::listenPortMapped(NWEndpoint remoteEndpoint,
                                                               std::optional<std::vector<std::uint8_t>> auditToken) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose a free port, and `getsockname` then reads which one
    // it chose.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The listener's UniqueFd closes the socket on these failures.
        return std::nullopt;
    }
    const auto port = ntohs(address.sin_port);
    // The thread owns the listener and captures `this`; the destructor joins it before the members
    // go.
    listeners_.emplace_back([this, listener = std::move(listener), remoteEndpoint = std::move(remoteEndpoint),
                             auditToken = std::move(auditToken)]() mutable {
        acceptLoop(std::move(listener), std::move(remoteEndpoint), std::move(auditToken));
    });
    return port;
}

void InProcessDriver::acceptLoop(UniqueFd listener, NWEndpoint remoteEndpoint,
                                 std::optional<std::vector<std::uint8_t>> token) {
    // Polls with a short time-out so the loop ends by itself once the driver goes away.
    while (!stopping_) {
        pollfd ready{listener.get(), POLLIN, 0};
        // A time-out or poll error just loops, so `stopping_` is checked again.
        if (::poll(&ready, 1, 100) <= 0) continue;
        UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) continue;
        applyNoDelay(client.get());  // as the real driver's accepted sockets
        // Every accepted connection gets its own copy of the same endpoint and token.
        auto flow = NEAppProxyTCPFlow::make(std::move(client), remoteEndpoint, NEFlowMetaData{token});
        // The answer is not needed here, since `offer` already counts declines.
        offer(flow);
    }
}

void InProcessDriver::announcePortTo(std::string path, std::uint16_t port) {
    std::lock_guard lock(mutex_);
    portFile_ = std::move(path);
    announcedPort_ = port;
}

void InProcessDriver::serve(std::shared_ptr<NETransparentProxyProvider> provider) {
    attach(provider);
    // Capturing `self` keeps the driver alive until the provider calls back.
    provider->startProxy({}, [self = shared_from_this()](std::optional<NetworkError> error) {
        std::string path;
        std::uint16_t port = 0;
        {
            std::lock_guard lock(self->mutex_);
            path = self->portFile_;
            port = self->announcedPort_;
        }
        // The port is written as decimal text, only after a successful start with a path set. A
        // failed write is ignored.
        if (!error && !path.empty()) (void)fs::replaceFile(path, std::to_string(port), 0644);
    });
}

void registerPortMappedTestDriver() {
    registerDriver("inprocess-portmap", []() -> std::shared_ptr<ProviderDriver> {
        const auto remote = environment().get("TERVIX_NE_PORTMAP_REMOTE").value_or("");
        const auto portFile = environment().get("TERVIX_NE_PORTMAP_PORT_FILE").value_or("");
        const auto colon = remote.rfind(':');
        if (colon == std::string::npos || portFile.empty()) return nullptr;
        auto driver = InProcessDriver::make();
        const auto port =
            driver->listenPortMapped(NWHostEndpoint{remote.substr(0, colon), remote.substr(colon + 1)}, std::nullopt);
        if (!port) return nullptr;
        driver->announcePortTo(portFile, *port);
        return driver;
    });
}

}  // namespace tervix::platform
