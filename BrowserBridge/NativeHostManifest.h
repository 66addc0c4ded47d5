#pragma once

#include <string>
#include <vector>

#include "Platform/Json/Json.h"

namespace tervix::browserbridge {

// The file that lets a browser find and start the bridge for the system's extension.
struct NativeHostManifest {
    std::string name;
    std::string description;
    std::string path;
    std::string type;
    std::vector<std::string> allowed_origins;

    // The bridge's manifest for the program at `programPath`.
    [[nodiscard]] static NativeHostManifest forProgram(std::string programPath);
    [[nodiscard]] platform::json::Value toJson() const;
};

}  // namespace tervix::browserbridge
