/*
 * Formats the version label and sizes the Trouble tab's status cards from their line count.
 */
#include "App/Window/ShellLayout.h"

#include <algorithm>

namespace tervix::app {

std::string versionText(const std::optional<std::string>& shortVersion) {
    return shortVersion ? "v" + *shortVersion : std::string("v?");
}

int statusCardLineCount(std::string_view text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
}

int statusCardHeight(std::string_view text) {
    // Two lines give 16 * 2 + 28 = 60 pixels, and the next card starts 68 pixels lower.
    return 16 * statusCardLineCount(text) + 28;
}

int statusCardNextY(int y, std::string_view text) {
    return y + statusCardHeight(text) + 8;
}

}  // namespace tervix::app
