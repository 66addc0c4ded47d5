/*
 * Builds the device object sent with each upload batch, filling the hostname and OS version from
 * the host when only a UUID is given, and reads the platform UUID with a fallback.
 */
#include "ProxyExtension/Capture/CaptureUploaderDevice.h"

#include "Platform/Host/Host.h"
#include "Platform/Tools/PlatformUUID.h"

namespace tervix::CaptureUploaderDevice {

platform::json::Value make(const std::string& hardwareUUID) {
    return make(hardwareUUID, platform::host::localizedName(), platform::host::osVersionString());
}

platform::json::Value make(const std::string& hardwareUUID, std::string hostname, std::string osVersion) {
    // An empty name from the system becomes "Mac".
    if (hostname.empty()) hostname = "Mac";
    return {
        {"hardware_uuid", hardwareUUID},
        {"hostname", std::move(hostname)},
        {"os", "macOS"},
        {"os_version", std::move(osVersion)},
    };
}

std::string hardwareUUID() {
    return platform::platformUUID().value_or("unknown");
}

}  // namespace tervix::CaptureUploaderDevice
