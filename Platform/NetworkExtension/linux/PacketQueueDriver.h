#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"
#include "Platform/NetworkExtension/FilterHost.h"
#include "Platform/NetworkExtension/NEProvider.h"
#include "Platform/NetworkExtension/linux/OriginalDestination.h"
#include "Platform/NetworkExtension/linux/QueuedFlows.h"
#include "Platform/NetworkExtension/linux/VerdictWatchdog.h"

struct nfq_handle;
struct nfq_q_handle;
struct nfq_data;
struct nfgenmsg;

namespace tervix::platform {

// The content filter's driver on Linux: the kernel's packet queues. Applying the settings
// installs one nftables table on the output hook, after connection tracking and before
// destination NAT, that queues the outbound packets of undecided TCP and UDP flows to this
// process, spread over kQueueCount queues by the sending processor (where the kernel's nftables cannot queue, one
// tagged rule per family and protocol in the legacy mangle table does the queueing instead). A flow's first packet goes
// to the provider's new-flow handler; on a peek verdict its payload segments are held until they make up the flow's
// first message (QueuedFlows), which goes to the outbound-data handler. A verdict leaves with the packet as its mark
// and becomes the connection's mark in the table's next chain, so an allowed flow leaves the queue for good and a
// dropped one is refused from then on: a TCP reset, or for UDP the datagram discarded. While the provider could only
// peek at a TCP opening (`asksOpenings`), openings without data pass unqueued, and a connection costs one trip through
// the queue: its first message.
//
// Failing open: a queue is bypassed while no process listens and when it is full (it is kept
// short); a watchdog process accepts what waits past the verdict deadline, and everything while
// this process has stopped deciding, and is started again when it ends; the rules are installed
// only once the queue is bound, and removed at host start, on stop, after a failed application
// and by a guardian process when this process dies.
class PacketQueueDriver final : public HostedFilterDriver, public std::enable_shared_from_this<PacketQueueDriver> {
public:
    static constexpr std::string_view kTable = "tervix_filter";
    static constexpr std::uint16_t kQueueNumber = 29814;
    static constexpr std::uint32_t kAllowMark = 0x74766661;
    static constexpr std::uint32_t kDropMark = 0x74766664;
    // Carried from the judge chain to the verdict chain by what has nothing to judge.
    static constexpr std::uint32_t kUnjudgedMark = 0x74766670;
    // Queues from kQueueNumber on, each served by a thread of its own: the kernel spreads
    // packets over them by the processor that sends them, so flows are judged side by side.
    // One per processor of a usual machine; on a smaller one the spare threads only wait.
    static constexpr std::uint16_t kQueueCount = 8;
    static_assert(kQueueCount <= VerdictWatchdog::kMaxQueues);
    // Packets waiting for a verdict in one queue, beyond which the kernel lets them pass unasked.
    static constexpr std::uint32_t kQueueLength = 256;

    struct Options {
        // A separate process that removes the table once this one is gone (off in unit tests).
        bool guardRules = true;
        // What that process runs: a program and its arguments that end in cleanUpAfterExit, so
        // an instance that runs by then keeps its rules. No guardian without one.
        std::vector<std::string> cleanupCommand;
        std::uint16_t queueNumber = kQueueNumber;
        // Where the host finds the saved content-filter configuration.
        std::string configurationDirectory = SavedConfigurationStore::defaultDirectory();
        // Whether a flow's first outbound bytes begin a message still to be completed: its
        // segments are held (up to the peek count) until it is whole.
        std::function<bool(std::span<const std::uint8_t>)> wantsMore;
        // Whether the provider must see TCP openings, asked while the filter runs; when not, they
        // pass unqueued and a flow's first payload-bearing segment is its first look. Unset: always.
        std::function<bool()> asksOpenings;
        // Whether a flow passed over with part of its first message held is refused (QueuedFlows).
        std::function<bool()> refusesPassedOver;
    };

    // With `queueRule` false the table queues nothing itself: the legacy rule does. With
    // `openings` false, TCP openings without data pass unqueued.
    [[nodiscard]] static std::string rulesText(std::uint16_t queueNumber, bool queueRule = true, bool openings = true);
    // The iptables rule that queues one protocol ("tcp" or "udp").
    [[nodiscard]] static std::vector<std::string> legacyQueueRule(std::string_view protocol, std::uint16_t queueNumber);

    [[nodiscard]] static std::shared_ptr<PacketQueueDriver> make(Options options);
    ~PacketQueueDriver() override;

    [[nodiscard]] std::optional<NetworkError> prepare() override;
    void applySettings(const NEFilterSettings& settings, SettingsCompletion completion) override;
    void startDelivering(std::shared_ptr<NEFilterDataProvider> provider) override;
    void stopDelivering() override;

    // Runs the filter host around `provider` for the life of the process.
    void serve(std::shared_ptr<NEFilterDataProvider> provider);

    // The cleanup entry point for the guardian and the service supervisor once a filter has
    // ended: removes the table and the legacy rules, unless another filter runs in this network
    // namespace by then (its rules stay). False when rules could not be removed.
    static bool cleanUpAfterExit();

    // Removes the table and the legacy rules, whoever installed them: only for the filter that
    // holds this namespace's claim.
    static bool removeRules(std::uint16_t queueNumber = kQueueNumber);

private:
    // One queue: its own netlink socket and receiving thread.
    struct Slot {
        PacketQueueDriver* driver = nullptr;
        size_t index = 0;
        nfq_handle* handle = nullptr;
        nfq_q_handle* queue = nullptr;
        std::mutex sendLock;  // verdicts for its packets may come from any slot's thread
        std::thread thread;
    };
    // The flows, spread by flow over independently locked parts; every packet of a flow finds
    // its part whichever queue brought it.
    struct Shard {
        explicit Shard(QueuedFlows::Options options) : flows(std::move(options)) {}
        std::mutex lock;
        QueuedFlows flows;
    };
    static constexpr size_t kShards = 16;
    // How often held packets are looked at for their deadline.
    static constexpr std::chrono::milliseconds kSweepInterval{20};
    // How often at most flows passed unjudged are counted in a line.
    static constexpr std::chrono::minutes kPassedLineInterval{1};

    explicit PacketQueueDriver(Options options);
    [[nodiscard]] std::optional<NetworkError> openQueue(Slot& slot);
    [[nodiscard]] std::optional<NetworkError> installRules();
    // Removes the rules this driver applied, and stops following the openings.
    void withdrawRules();
    [[nodiscard]] bool asksOpenings() const;
    // The keeper's rounds, once a tick: the watchdog started again when it has ended, the rules
    // following whether openings are asked, and flows passed unjudged counted.
    void keep();
    void reviveWatchdog();
    void followOpenings();
    void receiveLoop(Slot& slot);
    static int onPacket(nfq_q_handle* queue, nfgenmsg* message, nfq_data* data, void* slot);
    void giveVerdicts(const std::vector<QueuedFlows::Verdict>& verdicts);
    [[nodiscard]] bool queuesReady() const;

    const Options options_;
    const Logger log_{"dev.tervix.setup.flowmonitor", "driver"};
    UniqueFd guardianPipe_;
    std::unique_ptr<VerdictWatchdog> watchdog_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<size_t> passedUnjudged_{0};   // since the last line that counted them
    std::atomic<size_t> refusedUnjudged_{0};  // likewise

    std::mutex keeperLock_;  // with keeperWake_, ends the keeper's wait when stopping
    std::condition_variable keeperWake_;
    std::thread keeper_;

    std::mutex rulesLock_;  // guards the fields below and every change of the rules
    bool rulesApplied_ = false;
    bool nftQueues_ = true;  // the table queues (not the legacy rule)
    bool openingsQueued_ = true;

    mutable std::mutex mutex_;
    std::shared_ptr<NEFilterDataProvider> provider_;  // set while delivering
};

// The filter-data role's host on Linux: the packet-queue driver under the filter host.
[[nodiscard]] FilterRoleHost packetQueueFilterHost(PacketQueueDriver::Options options);

}  // namespace tervix::platform
