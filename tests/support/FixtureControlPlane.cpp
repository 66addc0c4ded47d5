#include "tests/support/FixtureControlPlane.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <algorithm>
#include <cctype>
#include <chrono>

namespace tervix::testing {

std::string RecordedRequest::header(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(lower);
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return headers.count(lower) > 0;
}

FixtureControlPlane::FixtureControlPlane() : server_(std::make_unique<httplib::Server>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        const auto q = req.target.find('?');
        rec.path = req.target.substr(0, q);
        rec.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            std::string lower = k;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            rec.headers.emplace(lower, v);
        }
        rec.body = req.body;
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            auto it = routes_.find(rec.path);
            if (it != routes_.end()) handler = it->second;
        }
        FixtureReply reply{404, "", "text/plain", {}, 0};
        if (handler) reply = handler(rec);
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers)
            res.set_header(k, v);
        res.set_content(reply.body, reply.contentType);
    };
    server_->Get(".*", handle);
    server_->Post(".*", handle);
    server_->Put(".*", handle);
    server_->Delete(".*", handle);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FixtureControlPlane::~FixtureControlPlane() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

void FixtureControlPlane::route(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void FixtureControlPlane::route(const std::string& path, FixtureReply reply) {
    route(path, [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FixtureControlPlane::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FixtureControlPlane::requestsTo(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void FixtureControlPlane::clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

namespace {

// A socket bound to an ephemeral loopback port, not listening.
int boundLoopbackSocket(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

int closedLoopbackPort() {
    // A port bound but never listened on refuses connections. The socket stays open for the
    // life of the test program, so no server of a concurrent test can be given the port while
    // a client here still retries to it.
    int port = 0;
    (void)boundLoopbackSocket(port);
    return port;
}

int freeLoopbackPort() {
    int port = 0;
    ::close(boundLoopbackSocket(port));
    return port;
}

}  // namespace tervix::testing
