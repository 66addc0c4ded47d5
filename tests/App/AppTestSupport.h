#pragma once

#include <filesystem>
#include <string>

#include "App/Common/Globals.h"
#include "Platform/Log/Log.h"
#include "tests/support/FixtureControlPlane.h"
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

// An answer of the fixture control plane, sent after `delayMs`.
inline testing::FixtureReply reply(int status, std::string body, int delayMs = 0) {
    testing::FixtureReply out;
    out.status = status;
    out.body = std::move(body);
    out.delayMs = delayMs;
    return out;
}

// Every captured log message, one a line, to show beside a failed expectation.
inline std::string logText(const platform::CapturingLogSink& log) {
    std::string text;
    for (const auto& line : log.messages())
        text += line + "\n";
    return text;
}

}  // namespace tervix::app
