#include "Extension/FilterDataProvider.h"

#include "Extension/QUICExtractor.h"
#include "Shared/ProcessLookup.h"
#include "Shared/SNIExtractor.h"

namespace tervix {
namespace {

using platform::NEFilterDataVerdict;
using platform::NEFilterNewFlowVerdict;
using platform::NEFilterSocketFlow;

constexpr int kProtocolTCP = 6;
constexpr int kProtocolUDP = 17;
constexpr std::string_view kQUICPort = "443";
constexpr size_t kAuditTokenSize = 32;
constexpr size_t kAuditTokenPidOffset = 20;

std::string_view protocolWord(int protocol) {
    if (protocol == kProtocolTCP) return "tcp";
    if (protocol == kProtocolUDP) return "udp";
    return "other";
}

// The socket flow and its host endpoint, or nothing for flows the filter lets pass unasked.
struct FlowEnds {
    const NEFilterSocketFlow* flow = nullptr;
    const platform::NWHostEndpoint* endpoint = nullptr;
};

std::optional<FlowEnds> endsOf(const platform::NEFilterFlow* flow) {
    const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(flow);
    if (!socketFlow || !socketFlow->remoteEndpoint()) return std::nullopt;
    const auto* endpoint = socketFlow->remoteEndpoint()->host();
    if (!endpoint) return std::nullopt;
    return FlowEnds{socketFlow, endpoint};
}

// A flow's process name, found the first time it is needed: most flows are decided without it,
// and finding a socket's process is the dearest step of a new flow.
class LazyProcessName {
public:
    explicit LazyProcessName(const platform::NEFilterFlow& flow) : flow_(flow) {}
    const std::string& operator()() {
        if (!name_) name_ = FilterDataProvider::processName(flow_);
        return *name_;
    }
    [[nodiscard]] std::function<std::string()> function() {
        return [this] { return (*this)(); };
    }

private:
    const platform::NEFilterFlow& flow_;
    std::optional<std::string> name_;
};

// Why a flow's first bytes cannot be cleared of a domain block: they begin a ClientHello that
// declares more than is ever read, or one whose server name, if any, lies beyond what was held.
std::optional<std::string_view> unreadableHello(std::span<const std::uint8_t> bytes, bool named) {
    switch (SNIExtractor::helloExtent(bytes)) {
        case SNIExtractor::HelloExtent::tooLong:
            return "client_hello_too_long";
        case SNIExtractor::HelloExtent::cut:
            if (!named) return "server_name_beyond_held_bytes";
            return std::nullopt;
        case SNIExtractor::HelloExtent::none:
        case SNIExtractor::HelloExtent::whole:
            return std::nullopt;
    }
    return std::nullopt;
}

NEFilterNewFlowVerdict peekOutbound() {
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, FilterDataProvider::kPeekBytes);
}

}  // namespace

FilterDataProvider::FilterDataProvider()
    : FilterDataProvider(PolicyStore::shared(), CaptureGate::shared(), DomainCatalog::shared()) {}

FilterDataProvider::FilterDataProvider(PolicyStore& policy, CaptureGate& gate, DomainCatalog& catalog)
    : policy_(policy), gate_(gate), catalog_(catalog) {}

void FilterDataProvider::startFilter(StartCompletion completion) {
    platform::NEFilterSettings settings;
    settings.defaultAction = platform::NEFilterSettings::DefaultAction::filterData;
    auto self = std::static_pointer_cast<FilterDataProvider>(shared_from_this());
    apply(settings, [self, completion = std::move(completion)](std::optional<platform::NetworkError> error) {
        if (error) {
            self->logger_.error("startFilter failed: %{public}s", error->localizedDescription);
        } else {
            self->policy_.reloadIfChanged();
            self->logger_.info("Tervix filter started");
        }
        completion(std::move(error));
    });
}

void FilterDataProvider::stopFilter(long reason, StopCompletion completion) {
    logger_.info("Tervix filter stopping (reason=%ld)", reason);
    completion();
}

bool FilterDataProvider::gateBlocksQUIC() {
    gate_.reloadIfChanged();
    const auto switches = gate_.switches();
    return switches.enabled && switches.blockQUIC;
}

NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>& flow) {
    const auto ends = endsOf(flow.get());
    if (!ends) return NEFilterNewFlowVerdict::allowVerdict();
    const std::string& host = ends->endpoint->hostname;
    const std::string& port = ends->endpoint->port;
    const int protocol = ends->flow->socketProtocol();
    LazyProcessName process(*flow);

    if (const auto decision = policy_.decide(host, process.function());
        decision.action == PolicyDecision::Action::block) {
        logger_.notice("block process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s reason=%{public}s",
                       process(), host, port, protocolWord(protocol), decision.reason);
        return NEFilterNewFlowVerdict::dropVerdict();
    }
    if (protocol == kProtocolTCP) return peekOutbound();
    if (protocol != kProtocolUDP) {
        emitLazily(nullptr, host, std::nullopt, port, process.function(), "other");
        return NEFilterNewFlowVerdict::allowVerdict();
    }
    // Consulted before any catalog lookup: while capture is on, every QUIC flow falls back to TCP.
    if (port == kQUICPort && gateBlocksQUIC()) {
        logger_.notice("quic-block process=%{public}s dst=%{public}s port=443 — forcing TCP for capture", process(),
                       host);
        return NEFilterNewFlowVerdict::dropVerdict();
    }
    return peekOutbound();
}

NEFilterDataVerdict FilterDataProvider::handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                           std::uint64_t /*offset*/,
                                                           std::span<const std::uint8_t> readBytes) {
    const auto ends = endsOf(flow.get());
    if (!ends) return NEFilterDataVerdict::allowVerdict();
    const std::string& host = ends->endpoint->hostname;
    const std::string& port = ends->endpoint->port;
    const bool udp = ends->flow->socketProtocol() == kProtocolUDP;

    if (udp && port == kQUICPort && gateBlocksQUIC()) {
        logger_.notice("quic-block (established) process=%{public}s dst=%{public}s — forcing TCP for capture",
                       processName(*flow), host);
        return NEFilterDataVerdict::dropVerdict();
    }
    auto sni = udp ? QUICExtractor::serverName(readBytes) : SNIExtractor::serverName(readBytes);
    // An empty server name cannot match any entry: it counts as none, and the endpoint decides.
    if (sni && sni->empty()) sni.reset();
    LazyProcessName process(*flow);
    const std::string& decisionHost = sni ? *sni : host;
    const std::string_view proto = udp ? "udp" : "tcp";

    if (const auto decision = policy_.decide(decisionHost, process.function());
        decision.action == PolicyDecision::Action::block) {
        logger_.notice("block process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s reason=%{public}s",
                       process(), decisionHost, port, proto, decision.reason);
        return NEFilterDataVerdict::dropVerdict();
    }
    if (const auto reason = udp ? std::nullopt : unreadableHello(readBytes, sni.has_value());
        reason && policy_.blocks().domains) {
        // No name was tested: without one read, the address goes in a field of its own.
        logger_.notice(
            "block process=%{public}s %{public}s=%{public}s port=%{public}s proto=%{public}s "
            "reason=%{public}s",
            process(), sni ? "sni" : "dst", decisionHost, port, proto, *reason);
        return NEFilterDataVerdict::dropVerdict();
    }
    emitLazily(flow.get(), host, sni, port, process.function(), proto);
    return NEFilterDataVerdict::allowVerdict();
}

void FilterDataProvider::emit(const platform::NEFilterFlow* flow, std::string_view host,
                              const std::optional<std::string>& sni, std::string_view port, std::string_view process,
                              std::string_view proto) {
    emitLazily(
        flow, host, sni, port, [process] { return std::string(process); }, proto);
}

void FilterDataProvider::emitLazily(const platform::NEFilterFlow* flow, std::string_view host,
                                    const std::optional<std::string>& sni, std::string_view port,
                                    const std::function<std::string()>& process, std::string_view proto) {
    const std::string_view key = sni ? std::string_view(*sni) : host;
    const auto match = catalog_.match(key);
    if (!match) return;
    std::string flowid = "no-flow";
    if (flow) {
        if (alreadyEmittedAndMark(*flow)) return;
        flowid = flow->identifier().uuidString();
    }
    logger_.notice(
        "ai-flow process=%{public}s sni=%{public}s port=%{public}s proto=%{public}s service=%{public}s "
        "flowid=%{public}s",
        process(), key, port, proto, match->service, flowid);
}

bool FilterDataProvider::alreadyEmittedAndMark(const platform::NEFilterFlow& flow) {
    std::lock_guard lock(emittedFlowsLock);
    if (emittedFlows.contains(flow.identifier())) return true;
    // Any member goes: the set keeps no order, and a flow evicted may be logged again.
    if (emittedFlows.size() >= kMaxEmittedFlows) emittedFlows.erase(emittedFlows.begin());
    emittedFlows.insert(flow.identifier());
    return false;
}

bool FilterDataProvider::refusesUnreadHellos() {
    return policy_.blocks().domains;
}

bool FilterDataProvider::mayDropAtOpening() {
    const auto blocks = policy_.blocks();
    return blocks.processes || blocks.addresses;
}

size_t FilterDataProvider::emittedFlowCount() const {
    std::lock_guard lock(emittedFlowsLock);
    return emittedFlows.size();
}

std::string FilterDataProvider::processName(const platform::NEFilterFlow& flow) {
    const auto* socketFlow = dynamic_cast<const NEFilterSocketFlow*>(&flow);
    if (!socketFlow) return "unknown";
    const std::vector<std::uint8_t>* token = nullptr;
    if (const auto* value = socketFlow->valueForKey("sourceAppAuditToken")) {
        token = std::get_if<std::vector<std::uint8_t>>(value);
    }
    if (token) {
        if (auto name = ProcessLookup::name(*token)) return *name;
    }
    if (const auto* value = socketFlow->valueForKey("sourceAppSigningIdentifier")) {
        if (const auto* identifier = std::get_if<std::string>(value); identifier && !identifier->empty()) {
            return *identifier;
        }
    }
    if (token && token->size() == kAuditTokenSize) {
        const std::uint8_t* at = token->data() + kAuditTokenPidOffset;
        const std::uint32_t pid = static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
                                  (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
        if (pid != 0) return "pid:" + std::to_string(pid);
    }
    return "unknown";
}

}  // namespace tervix
