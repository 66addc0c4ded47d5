/*
 * Checks how AsyncHttpClient ends requests that are cancelled or left behind when it is destroyed,
 * and how it hands results over to a RunLoop. The tests drive a real CurlHttpTransport against a
 * loopback StallingServer or FixtureControlPlane, so transfers really connect and then stall until
 * something ends them. The server's connection count shows which requests were actually sent.
 * Completions are gathered in a Completions record, which also counts any that ran on the test's
 * own thread, and every test expects that count to stay at zero.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/Http/CurlHttpTransport.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/support/FixtureControlPlane.h"
#include "tests/support/StallingServer.h"
#include "tests/support/ThreadState.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {
using namespace std::chrono_literals;
using testing::StallingServer;

// Collects what each completion got and on which thread.
struct Completions {
    std::mutex mutex;
    std::vector<HttpResponse> responses;
    // Counts completions that ran on the thread that built this record; the tests expect 0, since
    // the client answers on its own threads.
    std::atomic<int> onCaller{0};
    std::thread::id caller = std::this_thread::get_id();

    // Each call makes a new completion that captures this, so the record must outlive every
    // request that uses one.
    AsyncHttpClient::Completion add() {
        return [this](const HttpResponse& response) {
            if (std::this_thread::get_id() == caller) ++onCaller;
            const std::lock_guard lock(mutex);
            responses.push_back(response);
        };
    }
    size_t count() {
        const std::lock_guard lock(mutex);
        return responses.size();
    }
};

HttpRequest get(const std::string& url) {
    HttpRequest request;
    request.url = url;
    // A long time-out, so within the tests' 5 s waits only a cancel or the client's destruction
    // can end a stalled transfer.
    request.timeout = 60s;
    return request;
}

TEST(AsyncHttpClient, CancellingEndsAStalledTransferAndItsCompletionStillArrives) {
    const StallingServer silent(StallingServer::Mode::Silent);
    CurlHttpTransport transport;
    Completions done;
    // With the second argument set to 1, the test expects only /a to reach the server while /b
    // waits in the queue.
    AsyncHttpClient client(transport, 1);
    const HttpTask running = client.send(get(silent.baseUrl() + "/a"), done.add());
    const HttpTask queued = client.send(get(silent.baseUrl() + "/b"), done.add());
    // Waits until /a is really in flight, so one cancel hits a running transfer and the other a
    // queued one.
    ASSERT_TRUE(testing::waitFor([&] { return silent.connections() == 1; }, 5s));

    // The queued request is cancelled first, so it cannot be taken up when the running one ends.
    queued.cancel();
    running.cancel();
    ASSERT_TRUE(testing::waitFor([&] { return done.count() == 2; }, 5s));
    for (const auto& response : done.responses) {
        EXPECT_FALSE(response.completed());
        EXPECT_EQ(response.error, kRequestCancelledText);
    }
    EXPECT_EQ(done.onCaller, 0);
    EXPECT_EQ(silent.connections(), 1);  // the queued request was never sent
    running.cancel();                    // once answered, cancelling again changes nothing
    HttpTask().cancel();                 // an empty handle is harmless
}

TEST(AsyncHttpClient, DestructionAnswersWaitingRequestsAsCancelled) {
    const StallingServer silent(StallingServer::Mode::Silent);
    CurlHttpTransport transport;
    Completions done;
    {
        auto client = std::make_unique<AsyncHttpClient>(transport, 1);
        const HttpTask first = client->send(get(silent.baseUrl() + "/a"), done.add());
        for (int i = 0; i < 3; ++i)
            client->send(get(silent.baseUrl() + "/later"), done.add());
        // Only /a is in flight; the three /later requests wait behind it.
        ASSERT_TRUE(testing::waitFor([&] { return silent.connections() == 1; }, 5s));
        // The one in flight is ended only once this thread waits in the client's destruction,
        // so the waiting ones are never taken up however slowly anything ran before.
        const pid_t destroying = ::gettid();
        // If the destroying thread never sleeps within 60 s, the failed EXPECT is reported but the
        // cancel still runs, so reset() can return.
        const std::jthread release([&] {
            EXPECT_TRUE(testing::waitFor([&] { return testing::threadSleeps(destroying); }, 60s));
            first.cancel();
        });
        client.reset();
    }
    // Four answers: /a through its cancel and the three queued ones through the destruction, all
    // given before reset() returned.
    ASSERT_EQ(done.count(), 4U);
    for (const HttpResponse& response : done.responses)
        EXPECT_EQ(response.error, kRequestCancelledText);
    EXPECT_EQ(done.onCaller, 0);
    EXPECT_EQ(silent.connections(), 1);
}

// The answer is prepared on the client's thread and only what that returns runs on the loop.
TEST(AsyncHttpClient, HandsTheOutcomeOverToTheMainQueue) {
    testing::FixtureControlPlane server;
    testing::FixtureReply answer;
    answer.status = 201;
    answer.body = "made";
    server.route("/x", answer);
    CurlHttpTransport transport;
    AsyncHttpClient client(transport, 1);
    RunLoop loop;
    // Starts true, so the test fails unless the preparing function really ran and found itself off
    // the loop.
    std::atomic<bool> preparedOnLoop{true};
    std::optional<std::string> published;
    bool publishedOnLoop = false;
    // The function runs on a client thread with the response; the closure it returns is posted
    // through loop.poster() and runs only when the loop runs.
    client.send(get(server.baseUrl() + "/x"), loop.poster(), [&](const HttpResponse& response) {
        preparedOnLoop = loop.isCurrent();
        const std::string text = std::to_string(response.status) + " " + response.body;
        return [&, text] {
            published = text;
            publishedOnLoop = loop.isCurrent();
        };
    });
    // After waitUntilIdle the closure has been posted but the loop has not run yet.
    client.waitUntilIdle();
    EXPECT_FALSE(published) << "nothing reaches the caller before its queue runs";
    ASSERT_TRUE(loop.runUntil([&] { return published.has_value(); }, 5s));
    EXPECT_EQ(*published, "201 made");
    EXPECT_TRUE(publishedOnLoop);
    EXPECT_FALSE(preparedOnLoop);

    // A transport error is handed over the same way.
    published.reset();
    // Nothing listens on the closed port, so the connection fails and the closure carries a
    // non-empty error.
    client.send(get("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()) + "/"), loop.poster(),
                [&](const HttpResponse& response) { return [&, error = response.error] { published = error; }; });
    ASSERT_TRUE(loop.runUntil([&] { return published.has_value(); }, 5s));
    EXPECT_FALSE(published->empty());
}

}  // namespace
}  // namespace tervix::platform
