#include "BrowserBridge/BridgeHost.h"

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Host/Host.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Time/Iso8601.h"
#include "Platform/Tools/PlatformUUID.h"

namespace tervix::browserbridge {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

constexpr std::chrono::milliseconds kPushDelay{150};

}  // namespace

BridgeHost::BridgeHost(ByteSink& out, platform::Clock& clock)
    : out_(out),
      clock_(clock),
      stateDir_(paths::hostPath(kStateDir)),
      spoolDir_(paths::hostPath(kSpoolDir)),
      guardEffectivePath_(paths::join(paths::homeDirectory(), ".tervix/guard-effective.json")),
      user_(platform::host::loginName()),
      log_("dev.tervix.setup", "browser-bridge") {}

BridgeHost::~BridgeHost() {
    stopPolicyWatcher();
}

void BridgeHost::run(ByteSource& in) {
    (void)openSpoolFolder();
    sendHello();
    startPolicyWatcher();
    while (!outputClosed_) {
        const auto message = readMessage(in);
        if (!message) break;
        handle(*message);
    }
    stopPolicyWatcher();
}

void BridgeHost::sendHello() {
    sendWithPolicy(json::Value{
        {"type", "hello"},
        {"hardware_uuid", hardwareUUID()},
        {"hostname", platform::host::localizedName()},
        {"user", user_},
    });
}

void BridgeHost::startPolicyWatcher() {
    const std::string folder(paths::parentOf(guardEffectivePath_));
    (void)fs::makeDirectories(folder);
    // A serial queue: one push at a time, and events during one merge into one more.
    policyWatcher_ = fs::DirectoryWatch::open(
        folder, platform::DispatchQueue::serial("dev.tervix.bridge.policy"), [this] { pushPolicy(); },
        fs::DirectoryWatch::Changes::entries);
}

void BridgeHost::stopPolicyWatcher() {
    policyWatcher_.reset();
}

void BridgeHost::pushPolicy() {
    clock_.sleepFor(kPushDelay);
    sendWithPolicy(json::Value{{"type", "policy"}});
}

void BridgeHost::handle(const json::Value& message) {
    const auto type = json::getString(message, "type");
    if (!type) return;
    if (*type == "capture") {
        const json::Value* rec = json::member(message, "rec");
        if (rec == nullptr) return;
        const std::string id = json::getString(message, "id").value_or("");
        if (spoolCapture(*rec)) send(json::Value{{"type", "ack"}, {"id", id}});
    } else if (*type == "getPolicy") {
        sendWithPolicy(json::Value{{"type", "policy"}});
    } else if (*type == "ping") {
        send(json::Value{{"type", "pong"}});
    }
}

bool BridgeHost::send(const json::Value& message) {
    return sendBody(json::dumpCompact(message));
}

bool BridgeHost::sendWithPolicy(json::Value message) {
    message["policy"] = effectiveSettings();
    std::string body = json::dumpCompact(message);
    if (body.size() > kMaxOutgoingLength) {
        // The extension still learns who the bridge is, and that the settings did not fit.
        const std::size_t policySize = json::dumpCompact(message["policy"]).size();
        message.erase("policy");
        message["policy_error"] = "policy too large (" + std::to_string(policySize) + " bytes)";
        body = json::dumpCompact(message);
    }
    return sendBody(body);
}

bool BridgeHost::sendBody(const std::string& body) {
    if (body.size() > kMaxOutgoingLength) return false;
    const std::string frame = encodeFrame(body);
    std::lock_guard lock(outLock);
    if (outputClosed_) return false;
    if (!out_.write(frame)) {
        outputClosed_ = true;
        return false;
    }
    return true;
}

bool BridgeHost::spoolCapture(const json::Value& rec) {
    // Spool files hold whole prompts and answers below a world-writable folder: the spool is
    // private to its user (0700, files 0600), and a spool folder that is a link or belongs
    // to someone untrusted is refused.
    const platform::UniqueFd spool = openSpoolFolder();
    if (!spool) return false;
    const std::string name = platform::host::randomUUID() + ".json";
    const json::Value file{
        {"v", 1},
        {"spooled_at", platform::iso8601::withSeconds(clock_.now())},
        {"user", user_},
        {"capture", rec},
    };
    return fs::createFileAt(spool.get(), name, json::dumpCompact(file), 0600);
}

platform::UniqueFd BridgeHost::openSpoolFolder() const {
    const platform::UniqueFd state = fs::openSharedDirectory(stateDir_, log_);
    if (!state) return {};
    (void)fs::makeDirectories(spoolDir_, 0700);
    return fs::openSharedDirectory(spoolDir_, log_);
}

std::string BridgeHost::hardwareUUID() {
    return platform::platformUUID().value_or("unknown");
}

json::Value BridgeHost::effectiveSettings() const {
    const auto text = fs::readFile(guardEffectivePath_);
    if (!text) return json::Value::object();
    auto value = json::parse(*text);
    return value ? std::move(*value) : json::Value::object();
}

}  // namespace tervix::browserbridge
