#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tervix::testing {

// A loopback HTTP peer that misbehaves on purpose:
// - `Silent` accepts connections, reads what it is sent and never answers;
// - `Trickle` answers 200 with headers announcing a long body, then sends one body byte per
//   interval, so the transfer never goes idle and never ends;
// - `Endless` answers 200 with a body that has no length and no end, sent as fast as the
//   client takes it (up to kEndlessCeiling, so a client without a cap fails its test rather
//   than the machine);
// - `Answer` answers every request with 200 and a fixed JSON body, such as one whose tokens
//   hold CR or LF.
// Every connection's bytes are kept as received, so a test sees the requests as they were on
// the wire. Stops itself when destroyed.
class StallingServer {
public:
    enum class Mode { Silent, Trickle, Endless, Answer };
    static constexpr size_t kEndlessCeiling = size_t{128} << 20;

    explicit StallingServer(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    // An `Answer` server with this body.
    explicit StallingServer(std::string answerBody);
    ~StallingServer();
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] int connections() const { return connections_.load(); }
    // Body bytes handed to clients so far, all connections together.
    [[nodiscard]] size_t bodyBytesSent() const { return bodyBytesSent_.load(); }
    // What each connection sent, in the order they came: request lines, headers and bodies.
    [[nodiscard]] std::vector<std::string> rawRequests() const;

private:
    struct Client;
    StallingServer(Mode mode, std::chrono::milliseconds interval, std::string answerBody);
    void run();
    void serve(Client& client, bool writable);

    Mode mode_;
    std::chrono::milliseconds interval_;
    std::string answerBody_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<size_t> bodyBytesSent_{0};
    mutable std::mutex rawMutex_;  // guards raw_
    std::vector<std::string> raw_;
    std::thread thread_;
};

}  // namespace tervix::testing
