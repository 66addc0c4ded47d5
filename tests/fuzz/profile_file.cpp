// The profile file ~/.tervix/config from outside bytes, read as a hook run resolves its
// configuration, with and without a requested profile. The fail default is always one of
// the three answers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSandbox.h"
#include "Hook/ControlPlane/TervixHookConfig.h"
#include "Platform/Env/Environment.h"
#include "Platform/Paths/Paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)tervix::fuzz::sandbox();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using tervix::TervixHookConfig;
    static const std::string path =
        tervix::platform::paths::join(tervix::platform::paths::homeDirectory(), ".tervix/config");
    tervix::fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));

    static const tervix::platform::MapEnvironment environment;
    const TervixHookConfig::Sources sources{
        .environment = &environment,
        .profile = [] { return TervixHookConfig::parseConfigFile(); },
        .isEnrolled = [] { return false; },
        .resolveDevice = [](std::string_view) { return std::optional<tervix::DeviceIdentity::Resolved>(); },
    };
    for (const auto& profile : {std::optional<std::string>(), std::optional<std::string>("cursor")}) {
        const auto config = TervixHookConfig::load(profile, "claude", sources);
        const auto& fail = config.policyCheckFailDefault;
        if (fail != "allow" && fail != "ask" && fail != "deny") __builtin_trap();
    }
    return 0;
}
