/*
 * A non-editable combo box whose items carry a string payload in their item data. The tool tip
 * follows the current text, escaped as plain text, whenever the current index changes. Painting
 * draws the style's combo frame, then the label elided to the width of the style's edit field.
 * representedObject reads a payload back and gives an empty string for a separator or an index out
 * of range.
 */
#include "App/Window/Controls/PopUpButton.h"

#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTextDocument>

namespace tervix::app {

PopUpButton::PopUpButton(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    // Agent names come from the server: shown as written.
    QObject::connect(this, &QComboBox::currentIndexChanged, this, [this] {
        // convertFromPlainText escapes the text so the tool tip never renders markup from a server
        // name; an empty text clears the tip.
        setToolTip(currentText().isEmpty() ? QString() : Qt::convertFromPlainText(currentText(), Qt::WhiteSpaceNormal));
    });
}

void PopUpButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // The field rectangle comes from the style, so the cut matches where the label is drawn.
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = fontMetrics().elidedText(option.currentText, Qt::ElideRight, field.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

void PopUpButton::addItem(const std::string& title, const std::string& representedObject) {
    // The second argument becomes the item's user data, which representedObject reads back.
    QComboBox::addItem(QString::fromStdString(title), QString::fromStdString(representedObject));
}

void PopUpButton::addSeparator() {
    // Inserting at count() appends the separator after the last item.
    insertSeparator(count());
}

std::string PopUpButton::representedObject(int index) const {
    // An index out of range or a separator yields an empty string, which looks the same as an item
    // whose payload is empty.
    if (index < 0 || index >= count() || isSeparator(index)) return {};
    return itemData(index).toString().toStdString();
}

bool PopUpButton::isSeparator(int index) const {
    // Qt marks its separators with this accessible description.
    return itemData(index, Qt::AccessibleDescriptionRole).toString() == QLatin1String("separator");
}

}  // namespace tervix::app
