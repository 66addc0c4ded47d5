#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Qt/Alerts.h"

namespace tervix::testing {

// Alerts answered from a queue the test fills, never shown. Every alert is recorded; a sheet's
// completion runs at once, as if answered immediately. An alert without a queued answer is
// answered as closed (button -1), and counted, so a test can tell an unexpected one.
class ScriptedAlerts final : public platform::Alerts {
public:
    struct Shown {
        platform::Alert alert;
        bool sheet = false;
        QWidget* window = nullptr;
    };

    // The next alert's answer: the button index and, for an alert with a text field, its text.
    void answer(int button, std::string text = {}) { answers_.push_back({button, std::move(text)}); }

    platform::AlertResponse runModal(const platform::Alert& alert) override {
        shown.push_back({alert, false, nullptr});
        return next();
    }
    void beginSheet(QWidget& window, const platform::Alert& alert,
                    std::function<void(platform::AlertResponse)> completion) override {
        shown.push_back({alert, true, &window});
        completion(next());
    }

    std::vector<Shown> shown;
    int unanswered = 0;

private:
    platform::AlertResponse next() {
        if (answers_.empty()) {
            ++unanswered;
            return {};
        }
        auto response = answers_.front();
        answers_.pop_front();
        return response;
    }

    std::deque<platform::AlertResponse> answers_;
};

}  // namespace tervix::testing
