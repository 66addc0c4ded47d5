#pragma once

#include <filesystem>
#include <string>

#include "Platform/Bundle/Bundle.h"
#include "tests/support/TempDir.h"

namespace tervix::testing {

// An application bundle that carries system extensions, standing in for the running
// program's own bundle while it lives.
class ExtensionBundleFixture {
public:
    explicit ExtensionBundleFixture(std::string appPath) : app_(std::move(appPath)), scope_(app_) {
        std::filesystem::create_directories(app_ + "/Contents/MacOS");
    }

    [[nodiscard]] const std::string& app() const { return app_; }
    [[nodiscard]] std::string extension(const std::string& id) const {
        return app_ + "/Contents/Library/SystemExtensions/" + id + ".systemextension";
    }
    [[nodiscard]] std::string infoPath(const std::string& id) const { return extension(id) + "/Contents/Info.plist"; }

    static std::string infoPlist(const std::string& id, const std::string& build,
                                 const std::string& shortVersion = "1.0", const std::string& executable = "") {
        std::string plist =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>CFBundleIdentifier</key><string>" +
            id + "</string>\n<key>CFBundleShortVersionString</key><string>" + shortVersion +
            "</string>\n<key>CFBundleVersion</key><string>" + build + "</string>\n";
        if (!executable.empty()) plist += "<key>CFBundleExecutable</key><string>" + executable + "</string>\n";
        return plist + "</dict>\n</plist>\n";
    }

    // The extension's Info.plist with this build.
    void stage(const std::string& id, const std::string& build, const std::string& shortVersion = "1.0") const {
        std::filesystem::create_directories(extension(id) + "/Contents");
        writeFile(infoPath(id), infoPlist(id, build, shortVersion));
    }

private:
    std::string app_;
    platform::bundle::ScopedBundleRoot scope_;
};

}  // namespace tervix::testing
