#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Http/HttpTransport.h"

namespace tervix::platform {

// A request handed to AsyncHttpClient, to cancel it from any thread.
class HttpTask {
public:
    HttpTask() = default;
    // Its completion still runs, with a transport error kRequestCancelledText, unless the
    // answer was already in.
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }

private:
    friend class AsyncHttpClient;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Sends requests without making the caller wait: each goes to one of the client's own
// threads, which runs the exchange and then calls the completion there. Every completion
// runs exactly once: with the answer, a transport error, a time-out or the cancellation.
class AsyncHttpClient {
public:
    using Completion = std::function<void(const HttpResponse&)>;
    // Queues work on another thread: the main queue's poster (RunLoop::poster()).
    using Post = std::function<void(std::function<void()>)>;
    // Runs on the client's thread with the answer; what it returns is handed to `Post`.
    using HandOver = std::function<std::function<void()>(const HttpResponse&)>;

    // `concurrency` requests are in flight at once; later ones wait their turn.
    explicit AsyncHttpClient(HttpTransport& transport, size_t concurrency = 2);
    // Requests not yet started complete as cancelled; those in flight finish first.
    ~AsyncHttpClient();
    AsyncHttpClient(const AsyncHttpClient&) = delete;
    AsyncHttpClient& operator=(const AsyncHttpClient&) = delete;

    // The process's client over the real transport.
    static AsyncHttpClient& shared();

    HttpTask send(HttpRequest request, Completion completion);
    // The same, with the outcome handed to the caller's queue: `prepare` does the work that may
    // stay off that queue (decoding) and returns what `post` then runs there. A queue that is
    // gone by then drops it.
    HttpTask send(HttpRequest request, Post post, HandOver prepare);

    // Blocks until no request is waiting or in flight (tests).
    void waitUntilIdle();

private:
    void work();

    HttpTransport& transport_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::pair<HttpRequest, Completion>> waiting_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tervix::platform
