#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tervix::testing {

struct RecordedRequest {
    std::string method;
    std::string path;                                 // without the query
    std::string query;                                // raw query text, without "?"
    std::string target;                               // path and query as sent
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string body;
    [[nodiscard]] std::string header(const std::string& name) const;
    [[nodiscard]] bool hasHeader(const std::string& name) const;
};

struct FixtureReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::multimap<std::string, std::string> headers;
    int delayMs = 0;  // wait before answering
};

// A control plane on loopback that records every request and answers from routes the test
// sets. Unrouted requests get 404.
class FixtureControlPlane {
public:
    using Handler = std::function<FixtureReply(const RecordedRequest&)>;

    FixtureControlPlane();
    ~FixtureControlPlane();

    // `path` is matched exactly against the request path, for any method.
    void route(const std::string& path, Handler handler);
    void route(const std::string& path, FixtureReply reply);

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clear();

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::map<std::string, Handler> routes_;
};

// A loopback port that refuses connections for the life of the test program.
int closedLoopbackPort();
// A loopback port free at the moment, for a server the test starts itself.
int freeLoopbackPort();

}  // namespace tervix::testing
