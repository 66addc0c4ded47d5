#include "Platform/NetworkExtension/linux/PacketQueueDriver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/NetworkExtension/ExtensionHost.h"
#include "Platform/NetworkExtension/ExtensionInstance.h"
#include "Platform/NetworkExtension/linux/NftRuleset.h"
#include "Platform/NetworkExtension/linux/NftTable.h"
#include "Platform/NetworkExtension/linux/SocketOwner.h"
#include "Platform/NetworkExtension/linux/TableGuardian.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::platform {
namespace {

// Room for the queue's packets in the socket: past it the kernel lets packets pass.
constexpr int kReceiveBuffer = 4 << 20;

std::string markText(std::uint32_t mark) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "0x%08x", mark);
    return text;
}

}  // namespace

std::string PacketQueueDriver::rulesText(std::uint16_t queueNumber, bool queueRule, bool openings) {
    const std::string table = std::string(nftRuleset::kFamily) + " " + std::string(kTable);
    const std::string allow = markText(kAllowMark);
    const std::string drop = markText(kDropMark);
    // What has nothing to judge passes unqueued. Where the legacy rule queues, it carries a mark
    // past it (it queues only unmarked packets), which the verdict chain takes off again.
    const std::string unjudged = queueRule ? "accept" : "meta mark set " + markText(kUnjudgedMark);
    std::string text = "table " + table + " {}\ndelete table " + table + "\ntable " + table + " {\n";
    if (!openings) {
        // An opening without data: its header's length is the whole segment. One that carries
        // data (a fast open) is queued as the first message it is.
        const std::string leave = queueRule ? unjudged : unjudged + " return";
        text += "\tchain opening {\n";
        for (const int offset : {10, 8, 6, 5, 7, 9, 11, 12, 13, 14, 15}) {
            const std::string doff = std::to_string(offset);
            text.append("\t\tip hdrlength 5 tcp doff ").append(doff).append(" ip length ");
            text.append(std::to_string(20 + 4 * offset)).append(" ").append(leave).append("\n");
            text.append("\t\tip6 nexthdr tcp tcp doff ").append(doff).append(" ip6 length ");
            text.append(std::to_string(4 * offset)).append(" ").append(leave).append("\n");
        }
        text += "\t}\n";
    }
    // After connection tracking (-200) and before NAT (-100), so a flow is judged by its
    // original destination. Marked packets (the proxy's own sockets, whose flows were judged
    // as the client's) and decided connections are not queued; without a listener the
    // queue is bypassed.
    text += "\tchain judge {\n\t\ttype filter hook output priority -160; policy accept;\n";
    text += "\t\tmeta mark != 0x0 accept\n";
    // An opening on the tuple of a connection already judged begins a new connection (conntrack
    // keeps the reset one's entry, and its mark, for a while): the old verdict is taken off, and
    // the opening is queued, so the filter too judges the new connection afresh.
    const std::string queue = "queue num " + std::to_string(queueNumber) + "-" +
                              std::to_string(queueNumber + kQueueCount - 1) + " fanout,bypass";
    text += "\t\ttcp flags & (syn | ack) == syn ct direction original ct mark != 0x0 ct mark set 0x0 " +
            (queueRule ? queue : "accept") + "\n";
    text += "\t\tct mark != 0x0 accept\n";
    if (!openings) text += "\t\ttcp flags & (syn | ack) == syn jump opening\n";
    // A TCP segment without payload (other than an opening, closing or reset) has nothing
    // to judge: the acknowledgements of the usual header lengths pass unqueued.
    for (const auto* length :
         {"ip hdrlength 5 tcp doff 5 ip length 40", "ip hdrlength 5 tcp doff 8 ip length 52",
          "ip6 nexthdr tcp tcp doff 5 ip6 length 20", "ip6 nexthdr tcp tcp doff 8 ip6 length 32"}) {
        text += std::string("\t\ttcp flags & (syn | fin | rst) == 0 ") + length + " " + unjudged + "\n";
    }
    if (queueRule) {
        text += "\t\tct direction original meta l4proto { tcp, udp } " + queue + "\n";
    }
    text += "\t}\n";
    // A verdict comes back as the packet's mark and stays with the connection.
    text += "\tchain verdicts {\n\t\ttype filter hook output priority -140; policy accept;\n";
    text += "\t\tmeta mark " + markText(kUnjudgedMark) + " meta mark set 0x0 accept\n";
    text += "\t\tmeta mark " + allow + " ct mark set " + allow + " meta mark set 0x0 accept\n";
    text += "\t\tmeta mark " + drop + " ct mark set " + drop + " meta mark set 0x0 goto refuse\n";
    // Only the client's own packets: the reset sent back belongs to the same connection.
    text += "\t\tct direction original ct mark " + drop + " goto refuse\n\t}\n";
    text += "\tchain refuse {\n\t\tmeta l4proto tcp reject with tcp reset\n\t\tdrop\n\t}\n}\n";
    return text;
}

std::vector<std::string> PacketQueueDriver::legacyQueueRule(std::string_view protocol, std::uint16_t queueNumber) {
    // The same conditions as the table's judge chain, in the mangle table's output hook (-150).
    return {"-t",
            "mangle",
            "OUTPUT",
            "-p",
            std::string(protocol),
            "-m",
            "mark",
            "--mark",
            "0",
            "-m",
            "connmark",
            "--mark",
            "0",
            "-m",
            "conntrack",
            "--ctdir",
            "ORIGINAL",
            "-m",
            "comment",
            "--comment",
            std::string(kTable),
            "-j",
            "NFQUEUE",
            "--queue-balance",
            std::to_string(queueNumber) + ":" + std::to_string(queueNumber + kQueueCount - 1),
            "--queue-cpu-fanout",
            "--queue-bypass"};
}

namespace {

tools::ToolRun runLegacy(std::string_view tool, std::string_view verb, std::vector<std::string> rule) {
    // "-t mangle -A OUTPUT …": the verb goes before the chain name.
    rule.insert(rule.begin() + 2, std::string(verb));
    return tools::runTool(tools::programFor(tool), rule, nftTable::kToolTimeout);
}

bool succeeded(const tools::ToolRun& run) {
    return run.started && !run.timedOut && run.exitStatus == 0;
}

}  // namespace

bool PacketQueueDriver::removeRules(std::uint16_t queueNumber) {
    bool removed = nftTable::remove(kTable);
    for (const auto tool : {tools::kIptables, tools::kIp6tables}) {
        for (const auto* protocol : {"tcp", "udp"}) {
            const auto rule = legacyQueueRule(protocol, queueNumber);
            // Every copy goes; "check" tells whether one is left.
            for (int i = 0; i < 8 && succeeded(runLegacy(tool, "-D", rule)); ++i) {
            }
            const auto check = runLegacy(tool, "-C", rule);
            removed = removed && (!check.started || check.exitStatus != 0);
        }
    }
    return removed;
}

bool PacketQueueDriver::asksOpenings() const {
    return !options_.asksOpenings || options_.asksOpenings();
}

std::optional<NetworkError> PacketQueueDriver::installRules() {
    const auto queueNumber = options_.queueNumber;
    const bool openings = asksOpenings();
    std::lock_guard lock(rulesLock_);
    nftQueues_ = !nftTable::apply(rulesText(queueNumber, true, openings));
    if (!nftQueues_) {
        // This kernel's nftables has no queue: the verdict chains, then the legacy queue rules.
        if (auto error = nftTable::apply(rulesText(queueNumber, false, openings))) return error;
        for (const auto tool : {tools::kIptables, tools::kIp6tables}) {
            for (const auto* protocol : {"tcp", "udp"}) {
                if (!succeeded(runLegacy(tool, "-A", legacyQueueRule(protocol, queueNumber)))) {
                    return NetworkError{EIO, "The firewall refused the packet queue rules"};
                }
            }
        }
        log_.notice("packets queued through the legacy mangle table");
    }
    rulesApplied_ = true;
    openingsQueued_ = openings;
    log_.notice("connection openings %{public}s", openings ? "queued" : "pass unqueued");
    return std::nullopt;
}

void PacketQueueDriver::withdrawRules() {
    std::lock_guard lock(rulesLock_);
    rulesApplied_ = false;
    if (!removeRules(options_.queueNumber)) log_.error("filter rules could not be removed");
}

std::shared_ptr<PacketQueueDriver> PacketQueueDriver::make(Options options) {
    return std::shared_ptr<PacketQueueDriver>(new PacketQueueDriver(std::move(options)));
}

PacketQueueDriver::PacketQueueDriver(Options options) : options_(std::move(options)) {
    const QueuedFlows::Options flows{
        [](const QueuedPacket& packet) {
            NEFilterSocketFlow::Attributes attributes;
            const auto transport =
                packet.protocol == IPPROTO_UDP ? socketOwner::Transport::udp : socketOwner::Transport::tcp;
            if (const auto owner = socketOwner::findOwner(packet.source, packet.destination, transport)) {
                attributes.emplace("sourceAppAuditToken", socketOwner::auditTokenFor(*owner));
            }
            return attributes;
        },
        options_.wantsMore, options_.refusesPassedOver};
    for (size_t i = 0; i < kShards; ++i)
        shards_.push_back(std::make_unique<Shard>(flows));
}

PacketQueueDriver::~PacketQueueDriver() {
    // Each thread sees this within a tick of its blocking read.
    {
        std::lock_guard lock(keeperLock_);
        stopping_ = true;
    }
    keeperWake_.notify_all();
    if (keeper_.joinable()) keeper_.join();
    for (auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
    watchdog_.reset();
    for (auto& slot : slots_) {
        if (slot->queue) nfq_destroy_queue(slot->queue);
        if (slot->handle) nfq_close(slot->handle);
    }
}

bool PacketQueueDriver::cleanUpAfterExit() {
    const auto done = ExtensionInstance::cleanUp(FilterHost::kProviderBundleIdentifier, [] { return removeRules(); });
    if (done == ExtensionInstance::Cleanup::leftToRunningInstance) {
        Logger("dev.tervix.setup.flowmonitor", "driver")
            .notice("filter rules left to the filter that runs in this network namespace");
    }
    return done != ExtensionInstance::Cleanup::failed;
}

std::optional<NetworkError> PacketQueueDriver::prepare() {
    // A table left by a run that died is removed before anything else: this process holds the
    // namespace's claim, so no running filter installed it.
    if (!removeRules(options_.queueNumber)) log_.error("stale filter rules could not be removed");
    if (options_.guardRules && !guardianPipe_) {
        guardianPipe_ = startTableGuardian(options_.cleanupCommand);
        if (!guardianPipe_) log_.error("no guardian removes the filter rules if this process dies");
    }
    if (!slots_.empty()) return std::nullopt;
    std::vector<int> sockets;
    for (size_t i = 0; i < kQueueCount; ++i) {
        auto& slot = *slots_.emplace_back(std::make_unique<Slot>());
        slot.driver = this;
        slot.index = i;
        if (auto error = openQueue(slot)) return error;
        sockets.push_back(nfq_fd(slot.handle));
    }
    watchdog_ = VerdictWatchdog::start(sockets, options_.queueNumber, kAllowMark);
    if (watchdog_) {
        log_.info("verdict watchdog started as pid %ld", static_cast<long>(watchdog_->pid()));
    } else {
        log_.error("the verdict watchdog could not be started");
    }
    for (auto& slot : slots_)
        slot->thread = std::thread([this, &slot = *slot] { receiveLoop(slot); });
    keeper_ = std::thread([this] { keep(); });
    return std::nullopt;
}

bool PacketQueueDriver::queuesReady() const {
    return !slots_.empty() && slots_.back()->queue != nullptr;
}

std::optional<NetworkError> PacketQueueDriver::openQueue(Slot& slot) {
    slot.handle = nfq_open();
    if (!slot.handle) return NetworkError{errno ? errno : ENOSYS, "The packet queue cannot be opened"};
    slot.queue = nfq_create_queue(slot.handle, static_cast<std::uint16_t>(options_.queueNumber + slot.index),
                                  &PacketQueueDriver::onPacket, &slot);
    if (!slot.queue) return NetworkError{errno ? errno : EBUSY, "The packet queue cannot be bound"};
    if (nfq_set_mode(slot.queue, NFQNL_COPY_PACKET, 0xffff) < 0) {
        return NetworkError{errno ? errno : EIO, "The packet queue refused the copy mode"};
    }
    // A full queue lets packets pass rather than dropping them; it is kept short, so a filter
    // that falls behind costs its packets little waiting before they pass.
    if (nfq_set_queue_flags(slot.queue, NFQA_CFG_F_FAIL_OPEN, NFQA_CFG_F_FAIL_OPEN) < 0) {
        log_.error("the packet queue cannot fail open when full");
    }
    // Each packet comes with its socket's uid, so that what one user's flows keep is bounded
    // apart from the others'.
    if (nfq_set_queue_flags(slot.queue, NFQA_CFG_F_UID_GID, NFQA_CFG_F_UID_GID) < 0) {
        log_.error("the packet queue does not tell the owners of packets");
    }
    if (nfq_set_queue_maxlen(slot.queue, kQueueLength) < 0) log_.error("the packet queue's length cannot be set");
    (void)nfnl_rcvbufsiz(nfq_nfnlh(slot.handle), kReceiveBuffer);
    const int fd = nfq_fd(slot.handle);
    const auto tick = std::chrono::duration_cast<std::chrono::microseconds>(VerdictWatchdog::kTick).count();
    const timeval wait{static_cast<time_t>(tick / 1000000), static_cast<suseconds_t>(tick % 1000000)};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // No program this one starts may keep the queue bound after it is gone.
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return std::nullopt;
}

void PacketQueueDriver::applySettings(const NEFilterSettings& /*settings*/, SettingsCompletion completion) {
    // Every flow takes the filter-data default: the rules queue all of them. The firewall tool
    // runs on the global queue, not on the caller's thread.
    DispatchQueue::global()->async([self = shared_from_this(), completion = std::move(completion)] {
        auto fail = [&](NetworkError error) {
            // A failed application leaves no rule behind, whatever state it reached.
            self->withdrawRules();
            self->log_.error("filter rules not applied: %{public}s", error.localizedDescription);
            completion(std::move(error));
        };
        if (!nftTable::mayChangeFirewall()) {
            return fail(NetworkError{EPERM,
                                     "The content filter cannot be installed: this process may not change the "
                                     "firewall (network administration rights are missing)"});
        }
        if (!self->queuesReady()) return fail(NetworkError{ENOTCONN, "The packet queue is not ready"});
        if (auto error = self->installRules()) return fail(std::move(*error));
        self->log_.notice("filter rules applied on queue %ld", static_cast<long>(self->options_.queueNumber));
        completion(std::nullopt);
    });
}

void PacketQueueDriver::startDelivering(std::shared_ptr<NEFilterDataProvider> provider) {
    std::lock_guard lock(mutex_);
    provider_ = std::move(provider);
}

void PacketQueueDriver::stopDelivering() {
    withdrawRules();
    std::lock_guard lock(mutex_);
    provider_.reset();
}

void PacketQueueDriver::serve(std::shared_ptr<NEFilterDataProvider> provider) {
    auto host = FilterHost::make(std::move(provider), shared_from_this(),
                                 SavedConfigurationStore(options_.configurationDirectory));
    host->run();
    exitOnTermination([host](std::function<void()> stopped) { host->terminate(std::move(stopped)); });
}

void PacketQueueDriver::keep() {
    auto lastPassedLine = std::chrono::steady_clock::now() - kPassedLineInterval;
    std::unique_lock lock(keeperLock_);
    while (!keeperWake_.wait_for(lock, VerdictWatchdog::kTick, [this] { return stopping_.load(); })) {
        lock.unlock();
        reviveWatchdog();
        followOpenings();
        if (const auto now = std::chrono::steady_clock::now(); now - lastPassedLine >= kPassedLineInterval) {
            const size_t passed = passedUnjudged_.exchange(0);
            const size_t refused = refusedUnjudged_.exchange(0);
            if (passed > 0) {
                log_.error("%ld flows passed unjudged: more were waiting for their first bytes than the filter keeps",
                           static_cast<long>(passed));
            }
            if (refused > 0) {
                log_.error(
                    "%ld flows refused unjudged: passed over with part of their first message held while a "
                    "domain is blocked",
                    static_cast<long>(refused));
            }
            if (passed > 0 || refused > 0) lastPassedLine = now;
        }
        lock.lock();
    }
}

void PacketQueueDriver::reviveWatchdog() {
    if (!watchdog_) return;
    const auto restart = watchdog_->restartIfEnded();
    if (!restart) return;
    std::string how = "its start had failed";
    if (restart->status && WIFSTOPPED(*restart->status)) {
        how = "stopped by signal " + std::to_string(WSTOPSIG(*restart->status));
    } else if (restart->status && WIFSIGNALED(*restart->status)) {
        how = "signal " + std::to_string(WTERMSIG(*restart->status));
    } else if (restart->status) {
        how = "exit status " + std::to_string(WEXITSTATUS(*restart->status));
    }
    if (restart->started) {
        log_.error("the verdict watchdog ended (%{public}s); started again as pid %ld", how,
                   static_cast<long>(watchdog_->pid()));
    } else {
        log_.error("the verdict watchdog ended (%{public}s) and could not be started again", how);
    }
}

void PacketQueueDriver::followOpenings() {
    {
        std::lock_guard lock(rulesLock_);
        if (!rulesApplied_) return;
    }
    // Asked outside the lock: the answer may read the policy from its file.
    const bool openings = asksOpenings();
    std::lock_guard lock(rulesLock_);
    if (!rulesApplied_ || openings == openingsQueued_) return;
    // The table alone changes, in one transaction; the legacy queue rules stay as they are.
    if (auto error = nftTable::apply(rulesText(options_.queueNumber, nftQueues_, openings))) {
        log_.error("filter rules not changed: %{public}s", error->localizedDescription);
        return;
    }
    openingsQueued_ = openings;
    log_.notice("connection openings %{public}s", openings ? "queued" : "pass unqueued");
}

void PacketQueueDriver::receiveLoop(Slot& slot) {
    // The kernel hands this queue the packets sent on the processors it is named after; waking
    // the thread there spares a new flow's packet a hop to another processor and back.
    cpu_set_t processors;
    CPU_ZERO(&processors);
    for (size_t cpu = slot.index; cpu < CPU_SETSIZE; cpu += kQueueCount)
        CPU_SET(cpu, &processors);
    (void)::sched_setaffinity(0, sizeof processors, &processors);

    std::vector<char> buffer(0x10000 + 4096);
    const int fd = nfq_fd(slot.handle);
    auto nextSweep = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (watchdog_) watchdog_->heartbeat(slot.index);
        // One thread lets held packets go at their deadline, for every part.
        if (const auto now = std::chrono::steady_clock::now(); slot.index == 0 && now >= nextSweep) {
            nextSweep = now + kSweepInterval;
            for (auto& shard : shards_) {
                std::vector<QueuedFlows::Verdict> expired;
                {
                    std::lock_guard lock(shard->lock);
                    expired = shard->flows.expire(now);
                    const auto passedOver = shard->flows.takePassedOver();
                    passedUnjudged_ += passedOver.unjudged;
                    refusedUnjudged_ += passedOver.refused;
                }
                giveVerdicts(expired);
            }
        }
        // Blocking, up to the watchdog's tick: a packet costs this read and its verdict.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        // ENOBUFS: the kernel dropped messages for us; what it dropped passed (fail open).
        if (n > 0) nfq_handle_packet(slot.handle, buffer.data(), static_cast<int>(n));
    }
}

int PacketQueueDriver::onPacket(nfq_q_handle* /*queue*/, nfgenmsg* /*message*/, nfq_data* data, void* slotPointer) {
    auto& slot = *static_cast<Slot*>(slotPointer);
    auto* driver = slot.driver;
    const auto* header = nfq_get_msg_packet_hdr(data);
    if (!header) return 0;
    // The queue's index beside the kernel's id for it: ids are counted per queue.
    const QueuedFlows::PacketId id = static_cast<QueuedFlows::PacketId>(slot.index) << 32 | ntohl(header->packet_id);
    unsigned char* bytes = nullptr;
    const int length = nfq_get_payload(data, &bytes);
    auto packet = length > 0 ? QueuedPacket::parse(std::span<const std::uint8_t>(bytes, static_cast<size_t>(length)))
                             : std::nullopt;
    if (!packet) {
        driver->giveVerdicts({{id, QueuedFlows::Action::pass}});
        return 0;
    }
    if (std::uint32_t uid = 0; nfq_get_uid(data, &uid) > 0) packet->owner = uid;
    std::shared_ptr<NEFilterDataProvider> provider;
    {
        std::lock_guard lock(driver->mutex_);
        provider = driver->provider_;
    }
    auto& shard = *driver->shards_[QueuedFlows::flowHash(*packet) % kShards];
    std::vector<QueuedFlows::Verdict> verdicts;
    {
        std::lock_guard lock(shard.lock);
        verdicts = shard.flows.onPacket(id, *packet, provider.get(), std::chrono::steady_clock::now());
    }
    driver->giveVerdicts(verdicts);
    return 0;
}

void PacketQueueDriver::giveVerdicts(const std::vector<QueuedFlows::Verdict>& verdicts) {
    for (const auto& verdict : verdicts) {
        const size_t index = static_cast<size_t>(verdict.id >> 32);
        if (index >= slots_.size()) continue;
        auto& slot = *slots_[index];
        const auto id = static_cast<std::uint32_t>(verdict.id);
        std::lock_guard lock(slot.sendLock);
        switch (verdict.action) {
            case QueuedFlows::Action::pass:
                (void)nfq_set_verdict(slot.queue, id, NF_ACCEPT, 0, nullptr);
                break;
            case QueuedFlows::Action::allow:
                (void)nfq_set_verdict2(slot.queue, id, NF_ACCEPT, kAllowMark, 0, nullptr);
                break;
            case QueuedFlows::Action::drop:
                (void)nfq_set_verdict2(slot.queue, id, NF_ACCEPT, kDropMark, 0, nullptr);
                break;
        }
    }
}

FilterRoleHost packetQueueFilterHost(PacketQueueDriver::Options options) {
    return [options = std::move(options)](std::shared_ptr<NEFilterDataProvider> provider) {
        PacketQueueDriver::make(options)->serve(std::move(provider));
    };
}

}  // namespace tervix::platform
