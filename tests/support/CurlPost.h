#pragma once

#include <string>
#include <vector>

namespace tervix::testing {

// The curl command line that posts `body` as JSON to `url` with an API key, as the observe
// client does: the baseline the hook's benchmarks measure against.
inline std::vector<std::string> curlPostArgv(const std::string& url, const std::string& key, const std::string& body) {
    return {"curl", "-s", "-X", "POST", "-H", "X-Tvx-Key: " + key, "-H", "Content-Type: application/json",
            "-d",   body, url};
}

}  // namespace tervix::testing
