/*
 * Checks that an AsyncHttpClient built with its default settings runs two requests at once and
 * answers on its own threads. It uses a transport that holds each call until a second one overlaps
 * it. It also checks that the host queries return filled-in names and a version string.
 */
#include "Platform/Http/AsyncHttpClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Host/Host.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// Holds every request until two are under way at once (or a generous bound passes), so a
// client that runs them one at a time shows up as a maximum of one.
class PairingTransport final : public HttpTransport {
public:
    // The first two calls pair up: the second raises the maximum to 2 and wakes the first. A third
    // call finds the maximum already at 2 and returns at once. A client that runs one call at a
    // time leaves each call waiting the full 10 s, with the maximum stuck at 1.
    HttpResponse exchange(const HttpRequest& request) override {
        std::unique_lock lock(mutex_);
        ++inFlight_;
        maxInFlight_ = std::max(maxInFlight_, inFlight_);
        paired_.notify_all();
        paired_.wait_for(lock, 10s, [&] { return maxInFlight_ >= 2; });
        --inFlight_;
        HttpResponse response;
        response.outcome = HttpOutcome::Completed;
        response.status = 200;
        // Echoes the URL, so the test can tell which request each completion answered.
        response.body = request.url;
        return response;
    }
    int maxInFlight() {
        std::lock_guard lock(mutex_);
        return maxInFlight_;
    }

private:
    std::mutex mutex_;
    std::condition_variable paired_;
    int inFlight_ = 0;
    int maxInFlight_ = 0;
};

TEST(AsyncHttpClient, RunsTwoRequestsAtOnceAndCompletesOnItsOwnThreads) {
    PairingTransport transport;
    AsyncHttpClient client(transport);
    std::mutex mutex;
    std::vector<std::string> answered;
    std::atomic<int> onCaller{0};
    const auto caller = std::this_thread::get_id();
    for (const char* url : {"http://a.test/1", "http://a.test/2", "http://a.test/3"}) {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = url;
        client.send(request, [&](const HttpResponse& response) {
            if (std::this_thread::get_id() == caller) ++onCaller;
            std::lock_guard lock(mutex);
            answered.push_back(response.body);
        });
    }
    client.waitUntilIdle();
    // Exactly 2: a client that ran all three at once could push the maximum to 3.
    EXPECT_EQ(transport.maxInFlight(), 2);
    EXPECT_EQ(onCaller, 0);
    // Completions arrive on several threads in no fixed order, so the URLs are sorted before they
    // are compared.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"http://a.test/1", "http://a.test/2", "http://a.test/3"}));
}

TEST(Host, NamesAndVersionAreFilledFromTheSystem) {
    EXPECT_FALSE(host::processHostName().empty());
    EXPECT_FALSE(host::localizedName().empty());
    const std::string version = host::osVersionString();
    // Expects a text of the form Version … (Build …).
    EXPECT_TRUE(version.starts_with("Version ")) << version;
    EXPECT_NE(version.find("(Build "), std::string::npos) << version;
}

}  // namespace
}  // namespace tervix::platform
