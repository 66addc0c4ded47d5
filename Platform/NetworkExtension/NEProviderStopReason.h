#pragma once

namespace tervix::platform {

// Why a provider is stopped, with the platform's codes (the ones this host uses).
enum class NEProviderStopReason : long {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    configurationDisabled = 9,
    configurationRemoved = 10,
};

}  // namespace tervix::platform
