#pragma once

#include <string_view>

class QWidget;

// Builders of the Trouble tab's sections, into a top-down parent; each returns the next y.
namespace tervix::app {

// A spaced, small, muted title line; the next element goes 22 points below y.
int _sectionHeader(QWidget* into, int y, int width, std::string_view title);
// A card with a dot and the text, its border tinted by `ok` (accent) or not (warning); one
// line of height per piece of the text between line feeds.
int _statusCard(QWidget* into, int y, int width, bool ok, std::string_view text);

}  // namespace tervix::app
