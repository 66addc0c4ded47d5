#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Where the window's elements sit. Frames are written as the layout describes them, with y
// running up from the parent's bottom edge, and turned into top-down widget frames in one place.
namespace tervix::app {

struct Frame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Frame&) const = default;
};

// A bottom-up frame inside a parent `parentHeight` high, as a top-down widget frame.
[[nodiscard]] constexpr Frame toQtFrame(Frame frame, int parentHeight) {
    return {frame.x, parentHeight - frame.y - frame.height, frame.width, frame.height};
}

inline constexpr int kWindowWidth = 560;
inline constexpr int kWindowHeight = 740;
inline constexpr int kTabCount = 8;
inline constexpr std::array<std::string_view, kTabCount> kTabTitles{"Setup",    "Network",  "Guard", "Catalog",
                                                                    "Captures", "Activity", "Hooks", "Trouble"};

// The tabs whose refreshers follow the selection, and the one rebuilt on every selection.
inline constexpr int kCapturesTab = 4;
inline constexpr int kActivityTab = 5;
inline constexpr int kTroubleTab = 7;

// Bottom-up header frames in a content view `w` by `h`.
namespace shell {
[[nodiscard]] constexpr Frame logo(int, int h) {
    return {24, h - 66, 32, 32};
}
[[nodiscard]] constexpr Frame title(int, int h) {
    return {64, h - 64, 160, 28};
}
[[nodiscard]] constexpr Frame subtitle(int, int h) {
    return {64, h - 80, 360, 14};
}
[[nodiscard]] constexpr Frame version(int w, int h) {
    return {w - 96, h - 64, 72, 16};
}
[[nodiscard]] constexpr Frame tab(int index, int, int h) {
    return {18 + 66 * index, h - 114, 64, 30};
}
[[nodiscard]] constexpr Frame separator(int w, int h) {
    return {0, h - 116, w, 1};
}
[[nodiscard]] constexpr Frame panel(int w, int h) {
    return {0, 0, w, h - 120};
}
}  // namespace shell

inline constexpr std::string_view kTitleText = "tervix";
inline constexpr std::string_view kSubtitleText = "Agent governance for AI coding tools";

// "v" and the bundle's short version, or "v?" without one.
[[nodiscard]] std::string versionText(const std::optional<std::string>& shortVersion);

// A tab label's colour: the accent when selected, else text while hovered, else muted.
enum class LabelTone { accent, text, muted };
[[nodiscard]] constexpr LabelTone labelTone(bool isSelected, bool isHovering) {
    if (isSelected) return LabelTone::accent;
    return isHovering ? LabelTone::text : LabelTone::muted;
}

// The Trouble tab's builders, in a top-down parent.
inline constexpr int kSectionHeaderAdvance = 22;
[[nodiscard]] constexpr int sectionHeaderNextY(int y) {
    return y + kSectionHeaderAdvance;
}
// Pieces of `text` split at line feeds, empty pieces included ("" is one piece, "a\n" two).
[[nodiscard]] int statusCardLineCount(std::string_view text);
[[nodiscard]] int statusCardHeight(std::string_view text);
[[nodiscard]] int statusCardNextY(int y, std::string_view text);

}  // namespace tervix::app
