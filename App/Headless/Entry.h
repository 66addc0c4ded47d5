#pragma once

#include <span>
#include <string_view>

namespace tervix::app {

// One program, two roles: the window application, or with "--background" the headless
// bootstrap that may stay on as the tunnel keeper.
enum class Role { window, headless };

inline constexpr std::string_view kBackgroundSwitch = "--background";

// The switch counts anywhere among `arguments` (the program name left out), matched whole.
[[nodiscard]] Role chooseRole(std::span<const std::string_view> arguments);

// The process-wide values both roles read; set once, before the role is chosen.
void setProcessValues();

// Runs the headless bootstrap; ends the process with status 0 or stays as the tunnel keeper.
[[noreturn]] void runHeadlessRole();

}  // namespace tervix::app
