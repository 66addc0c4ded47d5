#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tervix::platform {

// Named notifications delivered synchronously to their observers on the posting (main)
// thread. An observer may add or remove observers, itself included, while it is told.
class NotificationCenter {
public:
    using UserInfo = std::map<std::string, std::string>;
    using Observer = std::function<void(const UserInfo&)>;
    using ObserverId = std::uint64_t;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    [[nodiscard]] static NotificationCenter& defaultCenter();

    ObserverId addObserver(const std::string& name, Observer observer);
    // Removed before it is told, so it hears at most one post.
    ObserverId addOneShotObserver(const std::string& name, Observer observer);
    void removeObserver(ObserverId id);

    void post(const std::string& name, const UserInfo& userInfo = {});

private:
    struct Entry {
        std::string name;
        Observer observer;
        bool oneShot = false;
    };
    ObserverId add(const std::string& name, Observer observer, bool oneShot);

    std::mutex mutex_;  // guards the two members below; never held while an observer runs
    std::map<ObserverId, Entry> observers_;
    ObserverId next_ = 1;
};

}  // namespace tervix::platform
