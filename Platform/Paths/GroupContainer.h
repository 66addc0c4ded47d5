#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tervix::platform::paths {

// The shared container folder of an application group for the calling user:
// ~/Library/Group Containers/<group>, created 0700 when missing; nothing when it cannot be.
[[nodiscard]] std::optional<std::string> containerURL(std::string_view group);

// Answers container lookups from `lookup` while it lives (tests: none, or a folder of their own).
class ScopedContainerLookup {
public:
    using Lookup = std::function<std::optional<std::string>(std::string_view group)>;
    explicit ScopedContainerLookup(Lookup lookup);
    ~ScopedContainerLookup();
    ScopedContainerLookup(const ScopedContainerLookup&) = delete;
    ScopedContainerLookup& operator=(const ScopedContainerLookup&) = delete;
};

}  // namespace tervix::platform::paths
