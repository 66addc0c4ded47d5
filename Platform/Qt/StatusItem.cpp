/*
 * Wraps a Qt tray icon. system checks that the desktop has a tray and shows a new item, the
 * setters change its picture and tool tip, and activations other than the context request call the
 * stored action.
 */
#include "Platform/Qt/StatusItem.h"

#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "Platform/Log/Log.h"
#include "Platform/Qt/QtText.h"

namespace tervix::platform {

namespace {

using qt::qstring;

// A plain shield, for desktops whose icon theme lacks the symbol.
QPixmap drawnShield() {
    // Drawn in the 18-pixel square on a transparent ground: a white shape from the top point out
    // to the right shoulder, curving down to the bottom point and up to the left shoulder.
    QPixmap pixmap(StatusItem::kIconSize, StatusItem::kIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shield;
    shield.moveTo(9, 1.5);
    shield.lineTo(16, 4);
    shield.cubicTo(16, 11, 13, 14.5, 9, 16.5);
    shield.cubicTo(5, 14.5, 2, 11, 2, 4);
    shield.closeSubpath();
    painter.fillPath(shield, Qt::white);
    return pixmap;
}

}  // namespace

std::unique_ptr<StatusItem> StatusItem::system() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        Logger("dev.tervix.setup", "status-item").notice("no system tray on this desktop: status item skipped");
        return nullptr;
    }
    auto item = std::make_unique<StatusItem>();
    item->icon_->show();
    return item;
}

StatusItem::StatusItem() : icon_(std::make_unique<QSystemTrayIcon>()) {
    // A context request does nothing, as the item has no menu; other activations run the action
    // when one is set.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Context && action_) action_();
    });
}

StatusItem::~StatusItem() = default;

bool StatusItem::setImage(const std::string& path) {
    const QImage source(QString::fromStdString(path));
    if (source.isNull()) return false;
    QPixmap image(kIconSize, kIconSize);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    // The whole source is stretched into the square, so a 36 by 18 image is squeezed to half its
    // width.
    painter.drawImage(QRect(0, 0, kIconSize, kIconSize), source);
    painter.end();
    QIcon icon(image);
    // Drawn in the tray's own colour where the desktop recolours symbolic icons.
    icon.setIsMask(true);
    icon_->setIcon(icon);
    return true;
}

void StatusItem::setSymbol(std::string_view name, std::string_view accessibilityDescription) {
    // The theme's icon of that name, or the drawn shield when the theme has none.
    icon_->setIcon(QIcon::fromTheme(qstring(name), QIcon(drawnShield())));
    // The description becomes the tool tip only when none is set, so an earlier setToolTip keeps
    // its text.
    if (icon_->toolTip().isEmpty()) icon_->setToolTip(qstring(accessibilityDescription));
}

void StatusItem::setToolTip(std::string_view text) {
    icon_->setToolTip(qstring(text));
}

void StatusItem::setAction(std::function<void()> action) {
    action_ = std::move(action);
}

}  // namespace tervix::platform
