#include "tests/support/UiProbeClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tervix::testing {

namespace {

using Clock = std::chrono::steady_clock;

int millisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool UiProbeClient::connect(std::chrono::milliseconds limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    const auto deadline = Clock::now() + limit;
    for (;;) {
        platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (socket && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            socket_ = std::move(socket);
            pending_.clear();
            return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::optional<nlohmann::json> UiProbeClient::request(std::string_view request, std::chrono::milliseconds limit) {
    if (!socket_ && !connect(limit)) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    std::string line(request);
    line += '\n';
    for (std::string_view left = line; !left.empty();) {
        const ssize_t sent = ::send(socket_.get(), left.data(), left.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            socket_.reset();
            return std::nullopt;
        }
        left.remove_prefix(static_cast<size_t>(sent));
    }
    std::array<char, 65536> buffer{};
    for (size_t end = pending_.find('\n'); end == std::string::npos; end = pending_.find('\n')) {
        pollfd ready{socket_.get(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, millisecondsLeft(deadline));
        if (polled < 0 && errno == EINTR) continue;
        const ssize_t n = polled > 0 ? ::recv(socket_.get(), buffer.data(), buffer.size(), 0) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Silent or closed: a later request starts on a fresh connection, never reading
            // this request's late reply as its own.
            socket_.reset();
            return std::nullopt;
        }
        pending_.append(buffer.data(), static_cast<size_t>(n));
    }
    const size_t end = pending_.find('\n');
    std::string reply = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

std::optional<nlohmann::json> UiProbeClient::waitFor(std::string_view request,
                                                     const std::function<bool(const nlohmann::json&)>& done,
                                                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::optional<nlohmann::json> last;
    for (;;) {
        const auto left = std::chrono::milliseconds(std::max(millisecondsLeft(deadline), 1000));
        if (auto reply = this->request(request, left)) {
            last = std::move(reply);
            if (done(*last)) return last;
        }
        if (Clock::now() >= deadline) return last;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool UiProbeClient::showsText(const nlohmann::json& reply, std::string_view text) {
    if (!reply.contains("texts")) return false;
    for (const auto& entry : reply["texts"])
        if (entry.value("text", "") == text) return true;
    return false;
}

std::vector<nlohmann::json> UiProbeClient::textsContaining(const nlohmann::json& reply, std::string_view part) {
    std::vector<nlohmann::json> found;
    if (!reply.contains("texts")) return found;
    for (const auto& entry : reply["texts"])
        if (entry.value("text", "").find(part) != std::string::npos) found.push_back(entry);
    return found;
}

}  // namespace tervix::testing
