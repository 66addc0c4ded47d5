#include "Platform/Http/AsyncHttpClient.h"

#include <algorithm>

namespace tervix::platform {

AsyncHttpClient::AsyncHttpClient(HttpTransport& transport, size_t concurrency) : transport_(transport) {
    for (size_t i = 0; i < std::max<size_t>(concurrency, 1); ++i)
        threads_.emplace_back([this] { work(); });
}

AsyncHttpClient::~AsyncHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

AsyncHttpClient& AsyncHttpClient::shared() {
    // Never destroyed: at exit nothing waits for uploads still under way.
    static AsyncHttpClient* client = new AsyncHttpClient(defaultHttpTransport());  // NOLINT
    return *client;
}

void AsyncHttpClient::send(HttpRequest request, Completion completion) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        waiting_.emplace_back(std::move(request), std::move(completion));
    }
    wake_.notify_one();
}

void AsyncHttpClient::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
}

void AsyncHttpClient::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        auto [request, completion] = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        const HttpResponse response = transport_.send(request);
        if (completion) completion(response);
        lock.lock();
        --running_;
        if (waiting_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace tervix::platform
