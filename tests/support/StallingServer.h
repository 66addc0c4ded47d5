#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace tervix::testing {

// A loopback HTTP peer that misbehaves on purpose: `Silent` accepts connections, reads what
// it is sent and never answers; `Trickle` answers a status line and headers announcing a long
// body, then sends one body byte per interval, so the transfer never goes idle and never ends.
// Stops itself when destroyed.
class StallingServer {
public:
    enum class Mode { Silent, Trickle };

    explicit StallingServer(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    ~StallingServer();
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int connections() const { return connections_.load(); }

private:
    void run();

    Mode mode_;
    std::chrono::milliseconds interval_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace tervix::testing
