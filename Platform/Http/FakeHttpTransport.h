#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Http/HttpTransport.h"
#include "Platform/Time/Clock.h"

namespace tervix::platform {

// One scripted answer of FakeHttpTransport.
struct FakeHttpAnswer {
    int status = 200;
    std::string body;
    std::optional<std::string> error;  // a transport error instead of an answer
    // How long the peer takes to answer. A silent peer fails the call at the request's
    // time-out; a trickling one keeps the transfer alive until the deadline ends it. The
    // clock moves by the time spent.
    std::chrono::milliseconds delay{0};
    bool trickles = false;
};

// A transport for unit tests: records every request and answers from a script, in order.
// With the script used up it fails every further request with a transport error.
class FakeHttpTransport final : public HttpTransport {
public:
    explicit FakeHttpTransport(Clock* clock = nullptr) : clock_(clock) {}

    void push(FakeHttpAnswer answer);
    // Only requests that reached the wire, past the checks every transport makes.
    [[nodiscard]] std::vector<HttpRequest> requests() const;

protected:
    [[nodiscard]] HttpResponse exchange(const HttpRequest& request) override;

private:
    Clock* clock_;
    mutable std::mutex mutex_;
    std::deque<FakeHttpAnswer> script_;
    std::vector<HttpRequest> requests_;
};

}  // namespace tervix::platform
