#pragma once

#include <filesystem>
#include <string>

#include "App/Globals.h"
#include "tests/support/TempDir.h"

namespace tervix::app {

// A sandbox whose temporary folder exists, with the globals worked out again inside it.
class AppSandbox : public testing::Sandbox {
public:
    AppSandbox() {
        std::filesystem::create_directories(hostPath("/tmp"));
        resetGlobalsForTesting();
    }
    ~AppSandbox() { resetGlobalsForTesting(); }
    AppSandbox(const AppSandbox&) = delete;
    AppSandbox& operator=(const AppSandbox&) = delete;

    [[nodiscard]] std::string setupLog() const { return hostPath("/tmp/tervix-setup.log"); }
    [[nodiscard]] std::string installLog() const { return hostPath("/tmp/tervix-install-debug.log"); }
    [[nodiscard]] std::string configDir() const { return home() + "/.tervix"; }
    [[nodiscard]] std::string configPath() const { return configDir() + "/config"; }
};

}  // namespace tervix::app
