#include "App/Window/CapturesLoader.h"

#include <utility>

namespace tervix::app {

CapturesLoader::CapturesLoader(Credentials credentials) : credentials_(std::move(credentials)) {}

void CapturesLoader::start() {
    fetch();
    replaceTimer(timer, kRefreshInterval, [this] { fetch(); });
}

void CapturesLoader::fetch() {
    // The captures list itself is filled by the Captures tab; the loader only asks for the
    // credentials it will fetch with.
    const CaptureCredentials credentials = credentials_();
    (void)credentials;
}

}  // namespace tervix::app
