#pragma once

#include <array>
#include <string>

#include "App/Provisioning/ConfigurationState.h"
#include "App/Provisioning/ExtensionManager.h"
#include "App/Tabs/Kit/Hue.h"

// Everything the Network tab shows, worked out from the four managers' states alone: the tab
// keeps no state of its own, so one pure function per value is the whole of its logic.
namespace tervix::app::networkmonitor {

inline constexpr const char* kFilterExtensionID = "dev.tervix.setup.flowmonitor";
inline constexpr const char* kProxyExtensionID = "dev.tervix.setup.proxymonitor";

// The content-filter extension, the filter configuration, the proxy extension and the proxy.
struct States {
    ExtensionManager::State extension;
    ConfigurationState filter;
    ExtensionManager::State proxyExtension;
    ConfigurationState proxy;
};

// What pressing a button does.
enum class Action { nothing, activateExtension, enableFilter, activateProxyExtension, enableProxy };

// One line of the status card. Hue::grey is drawn in the secondary text colour.
struct StatusRow {
    std::string label;
    std::string value;
    Hue colour = Hue::grey;
    bool monospaced = false;
    bool operator==(const StatusRow&) const = default;
};

// One line of the invariants card.
struct Bullet {
    std::string glyph;
    std::string text;
    Hue colour = Hue::grey;
};

[[nodiscard]] std::array<StatusRow, 4> statusRows(const States& states);
[[nodiscard]] std::string hint(const States& states);
[[nodiscard]] Hue hintColor(const States& states);
[[nodiscard]] std::string primaryButtonTitle(const States& states);
[[nodiscard]] Action primaryAction(const States& states);
[[nodiscard]] bool primaryButtonDisabled(const States& states);
[[nodiscard]] std::string proxyButtonTitle(const States& states);
[[nodiscard]] Action proxyAction(const States& states);
[[nodiscard]] bool proxyButtonDisabled(const States& states);

inline constexpr const char* kTitle = "Network Monitor";
inline constexpr const char* kSubtitle = "See which apps on this Mac talk to AI services.";
inline constexpr const char* kInvariantsTitle = "What Tervix sees / does not see";
[[nodiscard]] const std::array<Bullet, 3>& seenBullets();
[[nodiscard]] const std::array<Bullet, 3>& unseenBullets();

}  // namespace tervix::app::networkmonitor
