/*
 * Replays pushed answers in order and records every request. One mutex guards both lists, so a
 * test may push and inspect while requests run on other threads. Time passes only through an
 * attached clock.
 */
#include "Platform/Http/FakeHttpTransport.h"

#include <algorithm>

namespace tervix::platform {

void FakeHttpTransport::push(FakeHttpAnswer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
}

std::vector<HttpRequest> FakeHttpTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

HttpResponse FakeHttpTransport::exchange(const HttpRequest& request) {
    std::optional<FakeHttpAnswer> answer;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!script_.empty()) {
            answer = std::move(script_.front());
            script_.pop_front();
        }
    }
    HttpResponse response;
    if (!answer) {
        response.error = "no scripted answer";
        return response;
    }
    const auto spend = [this](std::chrono::milliseconds duration) {
        if (clock_ != nullptr) clock_->sleepFor(duration);
    };
    // When the deadline comes no later than the time-out, the deadline decides. For example, with
    // a 5 s time-out, a 3 s deadline and a 4 s delay, 3 s is spent and the deadline expires. A
    // trickling answer never trips the idle time-out.
    const bool idleFirst = !request.deadline || request.timeout < *request.deadline;
    if (!answer->trickles && answer->delay >= request.timeout && idleFirst) {
        spend(request.timeout);
        response.error = kRequestTimedOutText;
        return response;
    }
    if (request.deadline && answer->delay >= *request.deadline) {
        spend(*request.deadline);
        response.outcome = HttpOutcome::DeadlineExpired;
        return response;
    }
    spend(answer->delay);
    if (answer->error) {
        response.error = *answer->error;
        return response;
    }
    response.outcome = HttpOutcome::Completed;
    response.status = answer->status;
    response.body = std::move(answer->body);
    return response;
}

}  // namespace tervix::platform
