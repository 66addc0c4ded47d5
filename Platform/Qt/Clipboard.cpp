/*
 * Puts plain text on, and reads it from, the application's clipboard through Qt, converting
 * between UTF-8 and Qt strings.
 */
#include "Platform/Qt/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

#include "Platform/Qt/QtText.h"

namespace tervix::platform::clipboard {

void setString(std::string_view text) {
    QClipboard* board = QGuiApplication::clipboard();
    board->clear();
    board->setText(qt::qstring(text));
}

std::string string() {
    return QGuiApplication::clipboard()->text().toStdString();
}

}  // namespace tervix::platform::clipboard
