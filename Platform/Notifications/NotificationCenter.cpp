#include "Platform/Notifications/NotificationCenter.h"

#include <iterator>
#include <utility>
#include <vector>

namespace tervix::platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::ObserverId NotificationCenter::add(const std::string& name, Observer observer, bool oneShot) {
    const std::lock_guard lock(mutex_);
    const ObserverId id = next_++;
    observers_.emplace(id, Entry{name, std::move(observer), oneShot});
    return id;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(const std::string& name, Observer observer) {
    return add(name, std::move(observer), false);
}

NotificationCenter::ObserverId NotificationCenter::addOneShotObserver(const std::string& name, Observer observer) {
    return add(name, std::move(observer), true);
}

void NotificationCenter::removeObserver(ObserverId id) {
    const std::lock_guard lock(mutex_);
    observers_.erase(id);
}

void NotificationCenter::post(const std::string& name, const UserInfo& userInfo) {
    // Delivery walks a copy, so observers may change the table while they run; one that an
    // earlier observer of this post removed is no longer told. One-shot observers leave the
    // table here and are told regardless.
    struct Target {
        ObserverId id;
        Observer observer;
        bool oneShot;
    };
    std::vector<Target> targets;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = observers_.begin(); it != observers_.end();) {
            if (it->second.name != name) {
                ++it;
                continue;
            }
            targets.push_back({it->first, it->second.observer, it->second.oneShot});
            it = it->second.oneShot ? observers_.erase(it) : std::next(it);
        }
    }
    for (const Target& target : targets) {
        if (!target.oneShot) {
            const std::lock_guard lock(mutex_);
            if (!observers_.contains(target.id)) continue;
        }
        target.observer(userInfo);
    }
}

}  // namespace tervix::platform
