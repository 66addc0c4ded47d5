#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace tervix::testing {

// The environment of a setup application run off screen inside `sandbox`, serving its UI probe
// at `probeSocket`: Qt's runtime, data, settings and caches stay in the sandbox's home.
inline std::vector<std::string> offscreenWindowEnvironment(const Sandbox& sandbox, const std::string& probeSocket) {
    const std::string xdg = sandbox.home() + "/xdg";
    for (const char* folder : {"/run", "/data", "/config", "/cache"})
        std::filesystem::create_directories(xdg + folder);
    ::chmod((xdg + "/run").c_str(), 0700);
    std::vector<std::string> env = sandbox.childEnvironment();
    env.insert(env.end(), {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + xdg + "/run",
                           "XDG_DATA_HOME=" + xdg + "/data", "XDG_CONFIG_HOME=" + xdg + "/config",
                           "XDG_CACHE_HOME=" + xdg + "/cache", "TERVIX_UI_PROBE=" + probeSocket});
    return env;
}

}  // namespace tervix::testing
