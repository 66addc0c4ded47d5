#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::testing {

// The test's side of the window application's UI probe (TERVIX_UI_PROBE): one request line
// out, one JSON reply line back, on a connection kept open between requests.
class UiProbeClient {
public:
    explicit UiProbeClient(std::string path) : path_(std::move(path)) {}

    // Connects, retrying while the application has not made its socket yet.
    [[nodiscard]] bool connect(std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The reply to `request`; nothing when the probe closes the connection or stays silent
    // past `limit`. Connects first when not connected.
    [[nodiscard]] std::optional<nlohmann::json> request(std::string_view request,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

    // Asks `request` every 100 ms until `done` holds for its reply or `limit` passes; the last
    // reply, or nothing when none came.
    [[nodiscard]] std::optional<nlohmann::json> waitFor(std::string_view request,
                                                        const std::function<bool(const nlohmann::json&)>& done,
                                                        std::chrono::milliseconds limit);

    // Whether a `texts` reply holds an entry whose text is exactly `text`.
    [[nodiscard]] static bool showsText(const nlohmann::json& reply, std::string_view text);
    // The entries of a `texts` reply whose text contains `part`, in reading order.
    [[nodiscard]] static std::vector<nlohmann::json> textsContaining(const nlohmann::json& reply,
                                                                     std::string_view part);

private:
    std::string path_;
    platform::UniqueFd socket_;
    std::string pending_;
};

}  // namespace tervix::testing
