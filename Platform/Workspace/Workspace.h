#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::platform {

// What the desktop knows about installed and running applications.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The workspace of this host.
    static Workspace& shared();

    // The location of the application with this bundle identifier: an application bundle
    // ("*.app" whose Contents/Info.plist names it) in the Applications folders, else the
    // desktop entry "<identifier>.desktop" of the XDG data folders. Nothing when neither exists.
    [[nodiscard]] virtual std::optional<std::string> urlForApplication(std::string_view bundleIdentifier) const = 0;
    // The names of this user's running applications.
    [[nodiscard]] virtual std::vector<std::string> runningApplicationNames() const = 0;
    // CFBundleShortVersionString of the bundle at `bundlePath`, when it is a string.
    [[nodiscard]] virtual std::optional<std::string> shortVersionString(const std::string& bundlePath) const = 0;
};

// The workspace of this host: bundles under the sandbox root's and the home folder's
// Applications folders, running applications from /proc.
class HostWorkspace final : public Workspace {
public:
    [[nodiscard]] std::optional<std::string> urlForApplication(std::string_view bundleIdentifier) const override;
    [[nodiscard]] std::vector<std::string> runningApplicationNames() const override;
    [[nodiscard]] std::optional<std::string> shortVersionString(const std::string& bundlePath) const override;
};

// A workspace for unit tests, answering from its members.
class FakeWorkspace final : public Workspace {
public:
    std::map<std::string, std::string, std::less<>> applications;  // bundle identifier -> location
    std::vector<std::string> running;
    std::map<std::string, std::string, std::less<>> versions;  // location -> short version

    [[nodiscard]] std::optional<std::string> urlForApplication(std::string_view bundleIdentifier) const override;
    [[nodiscard]] std::vector<std::string> runningApplicationNames() const override { return running; }
    [[nodiscard]] std::optional<std::string> shortVersionString(const std::string& bundlePath) const override;
};

}  // namespace tervix::platform
