#include "BrowserBridge/NativeHostManifest.h"

#include "BrowserBridge/Registrar.h"

namespace tervix::browserbridge {

NativeHostManifest NativeHostManifest::forProgram(std::string programPath) {
    return NativeHostManifest{
        std::string(Registrar::kHostName),
        "Tervix AI Monitor native-messaging bridge",
        std::move(programPath),
        "stdio",
        {"chrome-extension://" + std::string(Registrar::kExtId) + "/"},
    };
}

platform::json::Value NativeHostManifest::toJson() const {
    return platform::json::Value{
        {"name", name}, {"description", description},         {"path", path},
        {"type", type}, {"allowed_origins", allowed_origins},
    };
}

}  // namespace tervix::browserbridge
