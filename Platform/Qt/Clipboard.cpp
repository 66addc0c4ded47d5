#include "Platform/Qt/Clipboard.h"

#include <QClipboard>
#include <QGuiApplication>

namespace tervix::platform::clipboard {

void setString(std::string_view text) {
    QClipboard* board = QGuiApplication::clipboard();
    board->clear();
    board->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

std::string string() {
    return QGuiApplication::clipboard()->text().toStdString();
}

}  // namespace tervix::platform::clipboard
