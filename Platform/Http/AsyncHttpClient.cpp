/*
 * Runs HTTP exchanges on a fixed pool of worker threads that drain a mutex-guarded first-in,
 * first-out queue of request and completion pairs. send queues a pair and wakes one worker. The
 * worker runs the transport and the completion outside the lock, and wakes waitUntilIdle once the
 * queue is empty with nothing running. The destructor sets stopping_ and wakes every worker; the
 * workers answer all remaining requests as cancelled before exiting, and are joined.
 */
#include "Platform/Http/AsyncHttpClient.h"

#include <algorithm>
#include <utility>

namespace tervix::platform {

AsyncHttpClient::AsyncHttpClient(HttpTransport& transport, size_t concurrency) : transport_(transport) {
    // At least one worker, even when `concurrency` is 0.
    for (size_t i = 0; i < std::max<size_t>(concurrency, 1); ++i)
        threads_.emplace_back([this] { work(); });
}

AsyncHttpClient::~AsyncHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // Joining means every queued completion has run before the destructor returns.
    for (std::thread& thread : threads_)
        thread.join();
}

AsyncHttpClient& AsyncHttpClient::shared() {
    // Never destroyed: at exit nothing waits for uploads still under way.
    static AsyncHttpClient* client = new AsyncHttpClient(defaultHttpTransport());  // NOLINT
    return *client;
}

HttpTask AsyncHttpClient::send(HttpRequest request, Completion completion) {
    HttpTask task;
    // The flag is shared by the task and the request, so cancel() reaches both the queue and the
    // transport.
    task.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    request.cancelled = task.cancelled_;
    {
        std::lock_guard lock(mutex_);
        // A client being destroyed still answers: the request counts as cancelled at once.
        if (stopping_) task.cancel();
        waiting_.emplace_back(std::move(request), std::move(completion));
    }
    wake_.notify_one();
    return task;
}

HttpTask AsyncHttpClient::send(HttpRequest request, Post post, HandOver prepare) {
    return send(std::move(request),
                [post = std::move(post), prepare = std::move(prepare)](const HttpResponse& response) {
                    // Nothing is posted when `prepare` is null or returns an empty function.
                    std::function<void()> work = prepare ? prepare(response) : nullptr;
                    if (work && post) post(std::move(work));
                });
}

void AsyncHttpClient::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
}

void AsyncHttpClient::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // Exits only when the queue is empty, so requests queued before stopping are still
        // answered.
        if (waiting_.empty()) return;  // stopping, with every request answered
        auto [request, completion] = std::move(waiting_.front());
        waiting_.pop_front();
        // A fresh flag set to true makes the request be answered as cancelled without calling the
        // transport, leaving the caller's task flag untouched.
        if (stopping_) request.cancelled = std::make_shared<const std::atomic<bool>>(true);
        ++running_;
        // Unlocked so other workers and send() proceed during the exchange and the completion.
        lock.unlock();
        HttpResponse response;
        if (request.cancelled && request.cancelled->load()) {
            response.error = kRequestCancelledText;
        } else {
            response = transport_.send(request);
            // A transport that ignores the flag still reports the cancellation it missed.
            if (request.cancelled && request.cancelled->load() && !response.completed())
                response.error = kRequestCancelledText;
        }
        if (completion) completion(response);
        lock.lock();
        --running_;
        // Checked after each request, so waitUntilIdle wakes only when the last one finishes.
        if (waiting_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tervix::platform
