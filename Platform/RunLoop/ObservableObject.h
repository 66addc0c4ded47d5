#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace tervix::platform {

// A model that views observe: observers hear a will-change notification before each
// assignment of a published value, so they read the new value on their next pass. Used on the
// main loop's thread only.
class ObservableObject {
public:
    using Observer = std::function<void()>;
    using ObserverId = std::uint64_t;

    virtual ~ObservableObject() = default;

    ObserverId observeWillChange(Observer observer) {
        const ObserverId id = next_++;
        observers_.emplace(id, std::move(observer));
        return id;
    }
    void removeObserver(ObserverId id) { observers_.erase(id); }

protected:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = default;
    ObservableObject& operator=(const ObservableObject&) = default;

    void sendWillChange() const {
        // A copy, so an observer may remove itself while it is told.
        const auto observers = observers_;
        for (const auto& [id, observer] : observers)
            observer();
    }

private:
    std::map<ObserverId, Observer> observers_;
    ObserverId next_ = 1;
};

}  // namespace tervix::platform
