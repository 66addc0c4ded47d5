#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "App/Window/MainLoopTimer.h"

namespace tervix::app {

struct CaptureCredentials {
    std::string apiKey;
    std::string apiUrl;
};

// Fetches the recent captures for the Captures tab. The credentials are asked for at every
// fetch, so a sign-in or sign-out in between is picked up.
class CapturesLoader {
public:
    using Credentials = std::function<CaptureCredentials()>;
    static constexpr std::chrono::seconds kRefreshInterval{10};

    explicit CapturesLoader(Credentials credentials);

    // Fetches now, then every 10 s through `timer`, replacing a running one.
    void start();

    // The window stops the refresh by invalidating this and clearing it.
    std::unique_ptr<MainLoopTimer> timer;

private:
    void fetch();

    Credentials credentials_;
};

}  // namespace tervix::app
