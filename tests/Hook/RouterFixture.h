#pragma once

#include <gtest/gtest.h>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Hook/Entry/EventRouter.h"
#include "Hook/Sessions/SessionStore.h"
#include "Platform/Http/FakeHttpTransport.h"
#include "Platform/Time/Iso8601.h"
#include "Shared/ActivityLog.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {

// One session with a run in a sandbox, a client that answers from a script on a fixed clock.
class RouterFixture : public ::testing::Test {
protected:
    using Json = platform::json::Value;
    static constexpr const char* kUrl = "https://cp.example.com";
    static constexpr const char* kKey = "sk-router-key";

    void SetUp() override {
        ActivityLog::setComponent(ActivityLog::Component::Hook);
        // Close to the real time, so the state files written here are never stale.
        using namespace std::chrono_literals;
        clock_.set(std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) + 30min + 15s + 250ms);
    }

    ObserveClient client(std::string slug = "team", std::string failDefault = "allow", std::string url = kUrl,
                         std::string key = kKey) {
        ObserveClient::Options options;
        options.transport.http = http_.get();
        options.transport.clock = &clock_;
        options.transport.attemptCount = 1;
        options.hardwareUUID = [] { return std::string("HW-1"); };
        options.started = started_;
        return ObserveClient(TervixHookConfig{std::move(url), std::move(key), std::move(slug), std::move(failDefault)},
                             std::move(options));
    }
    ObserveClient unconfigured() { return client("", "allow", "", ""); }

    // A state as an earlier run left it, at position 4.
    SessionState saved(std::string id = "s-1", std::string run = "run-1", std::string cwd = "/repo") {
        SessionState state;
        state.session_id = std::move(id);
        state.run_id = std::move(run);
        state.started_at = now();
        state.cwd = std::move(cwd);
        state.span_count = 4;
        EXPECT_TRUE(SessionStore::save(state));
        return state;
    }
    SessionState reloaded(const std::string& id = "s-1") { return SessionStore::load(id).value_or(SessionState{}); }

    void writeUserGuard(const Json& settings) {
        writeFile(sandbox_.home() + "/.tervix/guard.json", platform::json::dumpCompact(settings));
    }

    std::vector<platform::HttpRequest> requests() const { return http_->requests(); }
    platform::FakeHttpTransport& http() { return *http_; }
    // A fresh script and record; clients made before keep the old transport.
    void resetHttp() { http_ = std::make_unique<platform::FakeHttpTransport>(&clock_); }
    static std::string pathOf(const platform::HttpRequest& request) {
        return request.url.substr(std::string_view(kUrl).size());
    }
    static Json bodyOf(const platform::HttpRequest& request) {
        return platform::json::parse(request.body).value_or(Json());
    }
    // The step outputs posted, in order, with their names and positions.
    std::vector<Json> steps() const {
        std::vector<Json> out;
        for (const auto& request : requests()) {
            if (pathOf(request).ends_with("/steps/")) out.push_back(bodyOf(request)["steps"][0]);
        }
        return out;
    }
    std::string now() { return platform::iso8601::withMilliseconds(clock_.now()); }

    Sandbox sandbox_;
    std::optional<platform::TimePoint> started_;  // when the hook run began; the client's making when empty
    platform::ManualClock clock_;
    std::unique_ptr<platform::FakeHttpTransport> http_ = std::make_unique<platform::FakeHttpTransport>(&clock_);
};

}  // namespace tervix::testing
