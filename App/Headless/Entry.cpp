/*
 * Chooses the process role from the arguments and sets the shared values before either role
 * starts.
 */
#include "App/Headless/Entry.h"

#include <algorithm>

#include "App/Common/Globals.h"

namespace tervix::app {

// Needs an exact match: {"-x", "--background"} gives headless, but "--background=1" gives window.
Role chooseRole(std::span<const std::string_view> arguments) {
    return std::ranges::find(arguments, kBackgroundSwitch) != arguments.end() ? Role::headless : Role::window;
}

void setProcessValues() {
    initializeGlobals();
}

}  // namespace tervix::app
