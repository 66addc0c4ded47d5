#include "CoworkWatcher/SeenKeys.h"

namespace tervix::coworkwatcher {

namespace json = platform::json;

SeenKeys::SeenKeys(const json::Value& fileState) {
    auto keys = json::getStringArray(fileState, "seen_keys");
    if (!keys) return;
    for (std::string& key : *keys)
        add(std::move(key));
}

void SeenKeys::add(std::string key) {
    if (!set_.insert(key).second) return;
    order_.push_back(std::move(key));
}

void SeenKeys::prune() {
    if (order_.size() <= kMaxKeys) return;
    while (order_.size() > kKeepKeys) {
        set_.erase(order_.front());
        order_.pop_front();
    }
}

void SeenKeys::store(json::Value& fileState) const {
    json::Value keys = json::Value::array();
    for (const std::string& key : order_)
        keys.push_back(key);
    fileState["seen_keys"] = std::move(keys);
}

}  // namespace tervix::coworkwatcher
