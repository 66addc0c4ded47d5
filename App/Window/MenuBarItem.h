#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Qt/StatusItem.h"

namespace tervix::app {

// Dresses the status item: the logo at 18 by 18 (or the shield symbol when the logo does not
// load), the tool tip "Open Tervix", and `openFromMenu` on activation. No menu.
void configureStatusItem(platform::StatusItem& item, const std::optional<std::string>& resourcesDirectory,
                         std::function<void()> openFromMenu);

}  // namespace tervix::app
