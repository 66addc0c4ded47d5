#pragma once

#include <string>

#include "Platform/Json/Json.h"

namespace tervix::flowuploader {

// The `device` object of every flows POST and beacon, built afresh for each.
struct DeviceInfo {
    std::string hardwareUUID;  // "" when the registry tool gives none
    std::string hostname;
    std::string os = "macOS";
    std::string osVersion;

    [[nodiscard]] static DeviceInfo current();
    [[nodiscard]] platform::json::Value json() const;
};

}  // namespace tervix::flowuploader
