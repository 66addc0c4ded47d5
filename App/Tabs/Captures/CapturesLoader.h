#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Common/MainLoopTimer.h"
#include "App/Tabs/Captures/CaptureRow.h"
#include "App/Tabs/Kit/ChangeSignal.h"
#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Time/Clock.h"

namespace tervix::app {

struct CaptureCredentials {
    std::string apiKey;
    std::string apiUrl;
};

inline constexpr const char* kNoCredentialsText = "No api_url/api_key configured. Sign in on the Setup tab.";
inline constexpr const char* kUnparsableCapturesText = "Couldn't parse captures response.";

// What a loader reaches beyond its own state; each defaults to the application's own.
struct CapturesSources {
    std::function<std::string()> hardwareUUID;  // default: the ioreg tool's platform UUID
    platform::AsyncHttpClient* http = nullptr;  // default: the process's client
    platform::Clock* clock = nullptr;           // default: the system clock
    // The request's idle time-out; the whole request is bounded a little beyond it.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

// Fetches the device's recent captures for the Captures tab, one request at a time. Everything
// but the request and its decoding runs on the main thread.
class CapturesLoader {
public:
    using Credentials = std::function<CaptureCredentials()>;
    static constexpr std::chrono::seconds kRefreshInterval{10};
    static constexpr std::chrono::seconds kRequestTimeout{20};
    static constexpr int kLimit = 50;

    // What the banner says.
    struct Status {
        enum class Kind { count, error, loading, empty };
        Kind kind = Kind::loading;
        std::int64_t count = 0;  // with `count`
        std::string message;     // with `error`

        static Status ofCount(std::int64_t n) { return {Kind::count, n, {}}; }
        static Status ofError(std::string text) { return {Kind::error, 0, std::move(text)}; }
        static Status loading() { return {}; }
        static Status empty() { return {Kind::empty, 0, {}}; }
        bool operator==(const Status&) const = default;
    };

    using Sources = CapturesSources;

    explicit CapturesLoader(Credentials credentials, Sources sources = {});
    ~CapturesLoader();
    CapturesLoader(const CapturesLoader&) = delete;
    CapturesLoader& operator=(const CapturesLoader&) = delete;

    // Fetches now, then every 10 s through `timer`, replacing a running one.
    void start();
    // Starts one fetch unless one is in flight (a tick or a press during it is dropped).
    void refresh();

    std::vector<CaptureRow> rows;
    Status status;
    Credentials credentials;
    // The window stops the refresh by invalidating this and clearing it.
    std::unique_ptr<MainLoopTimer> timer;
    bool fetching = false;

    // Fired on the main thread whenever `rows` or `status` changed.
    ChangeSignal changed;

private:
    void publish(std::vector<CaptureRow> newRows, Status newStatus);

    Sources sources_;
    // Held by the loader only: the timer and a finished request reach it through weak copies,
    // so neither touches a loader that is gone.
    std::shared_ptr<CapturesLoader*> self_;
};

}  // namespace tervix::app
