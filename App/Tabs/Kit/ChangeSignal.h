#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace tervix::app {

// Tells observers that a model changed. An observer stays subscribed while it keeps the
// returned token, so a view that goes first is never called afterwards.
class ChangeSignal {
public:
    using Token = std::shared_ptr<std::function<void()>>;

    [[nodiscard]] Token subscribe(std::function<void()> observer) {
        auto token = std::make_shared<std::function<void()>>(std::move(observer));
        observers_.push_back(token);
        return token;
    }

    void notify() {
        std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
        const auto observers = observers_;  // an observer may subscribe another
        for (const auto& weak : observers)
            if (auto observer = weak.lock()) (*observer)();
    }

private:
    std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

}  // namespace tervix::app
