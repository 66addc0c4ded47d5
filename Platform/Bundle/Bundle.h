#pragma once

#include <optional>
#include <string>

// The application bundle the running program belongs to: <bundle>/Contents/MacOS/<program>.
namespace tervix::platform::bundle {

// The bundle's folder: the executable's path without "Contents/MacOS/<name>", or the
// executable's own folder when it does not lie in a bundle.
[[nodiscard]] std::string bundlePath();

[[nodiscard]] std::string helpersDirectory();
// Contents/Resources, absent when the bundle has no such folder.
[[nodiscard]] std::optional<std::string> resourcesDirectory();
[[nodiscard]] std::string systemExtensionsDirectory();

// Points bundlePath at another folder while it lives (tests).
class ScopedBundleRoot {
public:
    explicit ScopedBundleRoot(std::string root);
    ~ScopedBundleRoot();
    ScopedBundleRoot(const ScopedBundleRoot&) = delete;
    ScopedBundleRoot& operator=(const ScopedBundleRoot&) = delete;

private:
    std::optional<std::string> previous_;
};

}  // namespace tervix::platform::bundle
