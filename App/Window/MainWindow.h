#pragma once

#include <QPalette>
#include <QWidget>
#include <memory>

namespace tervix::app {

// The one window: 560 by 740, fixed, dark, centred, without a title. Closing it only hides it;
// the object lives on so the status item can bring it back as it was.
[[nodiscard]] std::unique_ptr<QWidget> createMainWindow();

// The dark palette of the whole application, dialogs and tool tips included, with disabled
// controls drawn dimmed.
[[nodiscard]] QPalette applicationPalette();

// Brings the window to the front and makes it the active one.
void bringToFront(QWidget& window);

}  // namespace tervix::app
