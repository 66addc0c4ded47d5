#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "BrowserBridge/NativeMessaging.h"
#include "Platform/FileSystem/DirectoryWatch.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Time/Clock.h"

namespace tervix::browserbridge {

inline constexpr std::string_view kStateDir = "/private/tmp/dev.tervix.setup";
inline constexpr std::string_view kSpoolDir = "/private/tmp/dev.tervix.setup/capture-spool";

// The bridge's side of one connection: answers the extension's messages, spools its captures
// and pushes the effective guard settings when the user's settings folder changes.
class BridgeHost {
public:
    explicit BridgeHost(ByteSink& out, platform::Clock& clock = platform::systemClock());
    ~BridgeHost();
    BridgeHost(const BridgeHost&) = delete;
    BridgeHost& operator=(const BridgeHost&) = delete;

    // The whole connection: hello, the folder watch, then every message until the end.
    void run(ByteSource& in);

    void sendHello();
    void startPolicyWatcher();
    // Ends the watch, waiting for a push in progress, so the process can exit cleanly.
    void stopPolicyWatcher();
    void handle(const platform::json::Value& message);
    // One frame under outLock; false when nothing could be sent, a body over
    // kMaxOutgoingLength included.
    bool send(const platform::json::Value& message);
    // `message` with the effective settings as `policy`; when that would be over
    // kMaxOutgoingLength, without `policy` and with `policy_error` saying so instead.
    bool sendWithPolicy(platform::json::Value message);
    [[nodiscard]] bool spoolCapture(const platform::json::Value& rec);
    [[nodiscard]] static std::string hardwareUUID();

    // The content of guard-effective.json, or {} when missing, unreadable or not JSON.
    [[nodiscard]] platform::json::Value effectiveSettings() const;
    // Whether a write found the other end gone.
    [[nodiscard]] bool outputClosed() const { return outputClosed_; }

private:
    void pushPolicy();
    bool sendBody(const std::string& body);
    // The spool folder, made (0700) when missing; invalid when it is missing or not trusted.
    [[nodiscard]] platform::UniqueFd openSpoolFolder() const;

    ByteSink& out_;
    platform::Clock& clock_;
    const std::string stateDir_;
    const std::string spoolDir_;
    const std::string guardEffectivePath_;
    const std::string user_;
    const platform::Logger log_;
    std::mutex outLock;
    std::atomic<bool> outputClosed_{false};
    std::unique_ptr<platform::fs::DirectoryWatch> policyWatcher_;
};

}  // namespace tervix::browserbridge
