#pragma once

#include <string>

#include "Platform/Json/Json.h"

namespace tervix::CaptureUploaderDevice {

// The device object of every batch: exactly `hardware_uuid`, `hostname` (the computer's
// name, "Mac" when the system gives none), `os` ("macOS") and `os_version`.
[[nodiscard]] platform::json::Value make(const std::string& hardwareUUID);
// The same from given host values.
[[nodiscard]] platform::json::Value make(const std::string& hardwareUUID, std::string hostname, std::string osVersion);

// The platform UUID, "unknown" when it cannot be read.
[[nodiscard]] std::string hardwareUUID();

}  // namespace tervix::CaptureUploaderDevice
