#include "App/Window/Controls/PopUpButton.h"

namespace tervix::app {

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
}

void PopUpButton::addItem(const std::string& title, const std::string& representedObject) {
    QComboBox::addItem(QString::fromStdString(title), QString::fromStdString(representedObject));
}

void PopUpButton::addSeparator() {
    insertSeparator(count());
}

std::string PopUpButton::representedObject(int index) const {
    if (index < 0 || index >= count() || isSeparator(index)) return {};
    return itemData(index).toString().toStdString();
}

bool PopUpButton::isSeparator(int index) const {
    // Qt marks its separators with this accessible description.
    return itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
}

}  // namespace tervix::app
