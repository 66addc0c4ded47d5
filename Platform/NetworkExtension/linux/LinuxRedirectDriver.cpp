#include "Platform/NetworkExtension/linux/LinuxRedirectDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NoDelay.h"
#include "Platform/NetworkExtension/ExtensionHost.h"
#include "Platform/NetworkExtension/ExtensionInstance.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"
#include "Platform/NetworkExtension/linux/DeclinedFlowRelay.h"
#include "Platform/NetworkExtension/linux/DivertRouting.h"
#include "Platform/NetworkExtension/linux/NftTable.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"
#include "Platform/NetworkExtension/linux/SocketOwner.h"
#include "Platform/NetworkExtension/linux/TableGuardian.h"
#include "Platform/NetworkExtension/linux/TransparentUDPSocket.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

// A non-blocking listener on one loopback address; the kernel picks the port.
UniqueFd listenOnLoopback(int family) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& address = reinterpret_cast<sockaddr_in&>(storage);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof address;
    } else {
        const int only = 1;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        auto& address = reinterpret_cast<sockaddr_in6&>(storage);
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        length = sizeof address;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        return {};
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    const auto local = localAddressOf(fd);
    return local ? local->port() : 0;
}

}  // namespace

std::shared_ptr<LinuxRedirectDriver> LinuxRedirectDriver::make(Options options) {
    return std::shared_ptr<LinuxRedirectDriver>(new LinuxRedirectDriver(std::move(options)));
}

LinuxRedirectDriver::LinuxRedirectDriver(Options options) : options_(std::move(options)) {}

LinuxRedirectDriver::~LinuxRedirectDriver() {
    stopping_ = true;
    wake();
    if (acceptThread_.joinable()) acceptThread_.join();
}

bool LinuxRedirectDriver::removeRules() {
    const bool removed = nftTable::remove();
    // Without the table nothing carries the divert mark, so the routing is removed after it.
    divertRouting::remove();
    return removed;
}

bool LinuxRedirectDriver::cleanUpAfterExit() {
    const auto done =
        ExtensionInstance::cleanUp(ExtensionHost::kProviderBundleIdentifier, [] { return removeRules(); });
    if (done == ExtensionInstance::Cleanup::leftToRunningInstance) {
        Logger("dev.tervix.setup.proxymonitor", "driver")
            .notice("redirection rules left to the extension that runs in this network namespace");
    }
    return done != ExtensionInstance::Cleanup::failed;
}

std::optional<NetworkError> LinuxRedirectDriver::prepare() {
    // A table left by a run that died is removed before anything else: this process holds the
    // namespace's claim, so no running extension installed it.
    if (!removeRules()) log_.error("stale redirection rules could not be removed");
    if (options_.guardRules && !guardianPipe_) startGuardian();
    if (acceptThread_.joinable()) return std::nullopt;
    if (auto error = openListeners()) return error;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return std::nullopt;
}

std::optional<NetworkError> LinuxRedirectDriver::openListeners() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listener4_ = listenOnLoopback(AF_INET);
    if (!wake_ || !listener4_) return NetworkError::fromErrno(errno ? errno : EADDRNOTAVAIL);
    listener6_ = listenOnLoopback(AF_INET6);  // hosts without IPv6 redirect IPv4 only
    ports_.tcp4 = portOf(listener4_.get());
    ports_.tcp6 = listener6_ ? portOf(listener6_.get()) : 0;
    log_.notice("listening on 127.0.0.1 port %ld and ::1 port %ld", static_cast<long>(ports_.tcp4),
                static_cast<long>(ports_.tcp6));
    udpListener4_ = transparentUDP::openListener(AF_INET);
    udpListener6_ = transparentUDP::openListener(AF_INET6);
    ports_.udp4 = udpListener4_ ? portOf(udpListener4_.get()) : 0;
    ports_.udp6 = udpListener6_ ? portOf(udpListener6_.get()) : 0;
    if (!udpListener4_) log_.error("no transparent UDP listener: UDP and DNS are not diverted");
    return std::nullopt;
}

// The guardian is forked before any connection exists and removes the table once this
// process is gone.
void LinuxRedirectDriver::startGuardian() {
    guardianPipe_ = startTableGuardian(options_.cleanupCommand);
    if (!guardianPipe_) log_.error("no guardian removes the redirection rules if this process dies");
}

nftRuleset::ListenerPorts LinuxRedirectDriver::listenerPorts() const {
    return ports_;
}

void LinuxRedirectDriver::applySettings(const NETransparentProxyNetworkSettings& settings,
                                        SettingsCompletion completion) {
    // Runs the firewall tool, so it waits on the global queue, not on the caller's thread.
    DispatchQueue::global()->async([self = shared_from_this(), settings, completion = std::move(completion)] {
        auto fail = [&](NetworkError error) {
            // A failed application leaves no rule behind, whatever state it reached.
            (void)removeRules();
            self->log_.error("redirection rules not applied: %{public}s", error.localizedDescription);
            completion(std::move(error));
        };
        if (self->ports_.tcp4 == 0) return fail(NetworkError{ENOTCONN, "The redirection listener is not ready"});
        auto translation = nftRuleset::translate(settings, self->options_.resolver);
        if (translation.error) return fail(NetworkError{EINVAL, *translation.error});
        const auto ports = self->prepareRouting(translation.plan);
        if (auto error = nftTable::apply(nftRuleset::rulesetText(translation.plan, ports))) {
            return fail(std::move(*error));
        }
        self->log_.notice("redirection rules applied: %ld destinations",
                          static_cast<long>(translation.plan.included.size()));
        completion(std::nullopt);
    });
}

nftRuleset::ListenerPorts LinuxRedirectDriver::prepareRouting(const nftRuleset::RedirectPlan& plan) const {
    auto ports = ports_;
    const bool diverts = plan.divertDNS || std::any_of(plan.included.begin(), plan.included.end(), [](const auto& d) {
                             return d.transport == nftRuleset::Transport::udp;
                         });
    if (!diverts) {
        divertRouting::remove();
        return ports;
    }
    // A family whose routing cannot be had gets no UDP rule: its datagrams pass unchanged.
    if (ports.udp4 != 0 && !divertRouting::install(AF_INET)) ports.udp4 = 0;
    if (ports.udp6 != 0 && !divertRouting::install(AF_INET6)) ports.udp6 = 0;
    if (ports.udp4 == 0 && ports.udp6 == 0) log_.error("UDP diversion unavailable: UDP and DNS pass unchanged");
    return ports;
}

void LinuxRedirectDriver::startDelivering(std::shared_ptr<NETransparentProxyProvider> provider) {
    {
        std::lock_guard lock(mutex_);
        provider_ = std::move(provider);
    }
    wake();
}

void LinuxRedirectDriver::stopDelivering() {
    if (!removeRules()) log_.error("redirection rules could not be removed");
    {
        std::lock_guard lock(mutex_);
        provider_.reset();
        // Connections redirected before the rules went are taken and passed on unchanged.
        draining_ = true;
    }
    wake();
}

void LinuxRedirectDriver::serve(std::shared_ptr<NETransparentProxyProvider> provider) {
    auto host = ExtensionHost::make(std::move(provider), shared_from_this(),
                                    SavedConfigurationStore(options_.configurationDirectory));
    host->run();
    exitOnTermination(std::move(host));
}

void LinuxRedirectDriver::wake() const {
    if (!wake_) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

// Listens only while a provider takes flows or the backlog is being drained: until a start
// has completed, redirected connections wait in the kernel's backlog.
void LinuxRedirectDriver::acceptLoop() {
    constexpr int kSweepMilliseconds = 1000;
    while (!stopping_) {
        std::shared_ptr<NETransparentProxyProvider> provider;
        bool active = false;
        {
            std::lock_guard lock(mutex_);
            provider = provider_;
            active = provider_ != nullptr || draining_;
        }
        // A stopped provider's UDP flows end with it.
        if (!provider) udpFlows_.endAll();
        pollfd ready[5] = {{wake_.get(), POLLIN, 0},
                           {listener4_.get(), POLLIN, 0},
                           {listener6_.get(), POLLIN, 0},
                           {udpListener4_.get(), POLLIN, 0},
                           {udpListener6_.get(), POLLIN, 0}};
        // Negative descriptors (listeners that do not exist) are ignored by poll.
        const nfds_t count = active ? 5 : 1;
        const int timeout = udpFlows_.empty() ? -1 : kSweepMilliseconds;
        if (::poll(ready, count, timeout) < 0) continue;
        if (ready[0].revents != 0) {
            std::uint64_t drained = 0;
            [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
        }
        udpFlows_.expireIdle(DivertedUDPFlows::Clock::now());
        if (!active) continue;
        acceptAll(listener4_.get());
        if (listener6_) acceptAll(listener6_.get());
        if (udpListener4_) receiveAll(udpListener4_.get(), provider);
        if (udpListener6_) receiveAll(udpListener6_.get(), provider);
        std::lock_guard lock(mutex_);
        draining_ = false;
    }
    udpFlows_.endAll();
}

void LinuxRedirectDriver::receiveAll(int listener, const std::shared_ptr<NETransparentProxyProvider>& provider) {
    DivertedUDPFlows::Offer offer;
    if (provider) offer = [provider](std::shared_ptr<NEAppProxyFlow> flow) { return provider->handleNewFlow(flow); };
    while (auto received = transparentUDP::receive(listener, udpBuffer_)) {
        // Sent to the listener directly: our exempt sockets must not serve as a relay.
        if (!received->original) continue;
        udpFlows_.receive(std::span(udpBuffer_).first(received->size), received->client, *received->original, offer,
                          DivertedUDPFlows::Clock::now());
    }
}

void LinuxRedirectDriver::acceptAll(int listener) {
    while (true) {
        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        // The client's socket, whichever way its flow goes (intercepted, relayed or declined).
        applyNoDelay(connection.get());
        std::shared_ptr<NETransparentProxyProvider> provider;
        {
            std::lock_guard lock(mutex_);
            provider = provider_;
        }
        auto self = weak_from_this().lock();
        if (!self) return;  // going away; the connection is closed
        // The owner lookup reads the process table, so it runs off the accepting thread.
        DispatchQueue::global()->async([self, connection = std::make_shared<UniqueFd>(std::move(connection)),
                                        provider] { self->handleConnection(std::move(*connection), provider); });
    }
}

void LinuxRedirectDriver::handleConnection(UniqueFd connection,
                                           std::shared_ptr<NETransparentProxyProvider> provider) const {
    const auto original = redirectedDestinationOf(connection.get());
    if (!original) {
        // Made to the listener directly: our exempt sockets must not serve as a relay.
        log_.notice("direct connection to the listener closed");
        return;
    }
    if (!provider) return DeclinedFlowRelay::start(std::move(connection), *original);

    // The owner is found only if the provider asks for it: it reads the process table.
    NEFlowMetaData metaData([peer = peerAddressOf(connection.get()), original = *original] {
        NEFlowMetaData::AuditToken token;
        if (!peer) return token;
        if (const auto owner = socketOwner::findOwner(*peer, original)) token = socketOwner::auditTokenFor(*owner);
        return token;
    });
    const std::string address = original->addressText();
    const std::string port = std::to_string(original->port());
    UniqueFd spare(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    auto flow = NEAppProxyTCPFlow::make(std::move(connection), NWHostEndpoint{address, port}, std::move(metaData));
    const bool taken = provider->handleNewFlow(flow);
    // The system hands a provider each flow's source process along with the flow. Found here,
    // while the client is still sending its first bytes, the owner is ready before a provider
    // that wants it has read them, instead of adding its lookup to that flow's first byte.
    if (taken) (void)flow->metaData().sourceAppAuditToken();
    log_.notice("flow %{public}s endpoint=%{public}s port=%{public}s", taken ? "accepted" : "declined", address, port);
    if (taken) return;
    flow.reset();
    if (spare) DeclinedFlowRelay::start(std::move(spare), *original);
}

void registerLinuxRedirectDriver(LinuxRedirectDriver::Options options) {
    registerDefaultDriver([options = std::move(options)]() -> std::shared_ptr<ProviderDriver> {
        return LinuxRedirectDriver::make(options);
    });
}

}  // namespace tervix::platform
