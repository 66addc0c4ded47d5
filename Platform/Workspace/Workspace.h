#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PropertyList/PropertyList.h"

namespace tervix::platform {

// The installed applications as one pass over the Applications folders found them, for many
// look-ups in a row (one inventory scan): each bundle's Info.plist was read once, however many
// identifiers are looked up.
class ApplicationIndex {
public:
    struct Bundle {
        std::string location;
        std::optional<std::string> shortVersion;  // CFBundleShortVersionString, when a string
    };

    ApplicationIndex() = default;
    // `bundles` by identifier; `desktopEntryFolders` are searched for identifiers none has.
    ApplicationIndex(std::map<std::string, Bundle, std::less<>> bundles, std::vector<std::string> desktopEntryFolders);

    // The location of the application with this bundle identifier: an application bundle
    // ("*.app" whose Contents/Info.plist names it; the first in search order when several do),
    // else the desktop entry "<identifier>.desktop" of the XDG data folders. Nothing when
    // neither exists.
    [[nodiscard]] std::optional<std::string> urlForApplication(std::string_view bundleIdentifier) const;
    // The short version of a bundle at `location` that the pass found.
    [[nodiscard]] std::optional<std::string> shortVersionString(const std::string& location) const;

private:
    std::map<std::string, Bundle, std::less<>> bundles_;
    std::map<std::string, std::string, std::less<>> versions_;  // location -> short version
    std::vector<std::string> desktopEntryFolders_;
};

// What the desktop knows about installed and running applications.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The workspace of this host.
    static Workspace& shared();

    // One pass over the installed applications.
    [[nodiscard]] virtual ApplicationIndex applicationIndex() const = 0;
    // The names of this user's running applications.
    [[nodiscard]] virtual std::vector<std::string> runningApplicationNames() const = 0;
    // CFBundleShortVersionString of the bundle at `bundlePath`, when it is a string.
    [[nodiscard]] virtual std::optional<std::string> shortVersionString(const std::string& bundlePath) const = 0;
};

// The workspace of this host: bundles under the sandbox root's and the home folder's
// Applications folders, running applications from /proc.
class HostWorkspace final : public Workspace {
public:
    // Reads the Info.plist of the bundle at a path; nothing when there is none to use.
    using InfoReader = std::function<std::optional<plist::Value>(const std::string& bundlePath)>;

    HostWorkspace();
    // Reads Info.plists through `reader`, so a test can see which it reads.
    explicit HostWorkspace(InfoReader reader);

    [[nodiscard]] ApplicationIndex applicationIndex() const override;
    [[nodiscard]] std::vector<std::string> runningApplicationNames() const override;
    [[nodiscard]] std::optional<std::string> shortVersionString(const std::string& bundlePath) const override;

private:
    InfoReader reader_;
};

// A workspace for unit tests, answering from its members.
class FakeWorkspace final : public Workspace {
public:
    std::map<std::string, std::string, std::less<>> applications;  // bundle identifier -> location
    std::vector<std::string> running;
    std::map<std::string, std::string, std::less<>> versions;  // location -> short version

    [[nodiscard]] ApplicationIndex applicationIndex() const override;
    [[nodiscard]] std::vector<std::string> runningApplicationNames() const override { return running; }
    [[nodiscard]] std::optional<std::string> shortVersionString(const std::string& bundlePath) const override;
};

}  // namespace tervix::platform
