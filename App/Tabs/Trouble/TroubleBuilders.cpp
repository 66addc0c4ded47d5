#include "App/Tabs/Trouble/TroubleBuilders.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocument>

#include "App/Common/Globals.h"
#include "App/Theme/Palette.h"
#include "App/Window/Controls/RoundedBox.h"
#include "App/Window/ShellLayout.h"
#include "Platform/Qt/QtText.h"

namespace tervix::app {

namespace {

using platform::qt::qstring;

// Profile files, doctor records and the tool's output are shown as written, markup included.
QLabel* plainLabel(std::string_view text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(qstring(text));
    return label;
}

}  // namespace

int _sectionHeader(QWidget* into, int y, int width, std::string_view title) {
    auto* label = plainLabel(title, into);
    QFont font = label->font();
    font.setPixelSize(10);
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
    label->setFont(font);
    setLabelColour(label, toQColor(kMuted));
    label->setGeometry(0, y, width, 16);
    return sectionHeaderNextY(y);
}

int _statusCard(QWidget* into, int y, int width, bool ok, std::string_view text) {
    const int h = statusCardHeight(text);
    const Rgba& tint = ok ? kAccent : kWarning;
    auto* card = new RoundedBox(into, toQColor(white(1, 0.03)), toQColor(tint, 0.25), 1, 10);
    card->setGeometry(0, y, width, h);

    // The card is laid out bottom-up like the views it stands for.
    auto* dot = new RoundedBox(card, toQColor(tint), QColor(), 0, 4);
    const Frame dotFrame = toQtFrame({14, h / 2 - 4, 8, 8}, h);
    dot->setGeometry(dotFrame.x, dotFrame.y, dotFrame.width, dotFrame.height);

    auto* label = plainLabel(text, card);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    label->setFont(font);
    setLabelColour(label, toQColor(kText));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    const Frame textFrame = toQtFrame({32, 14, width - 44, h - 28}, h);
    label->setGeometry(textFrame.x, textFrame.y, textFrame.width, textFrame.height);
    // A line longer than the card (a long URL, a tool's message) is shortened in the middle
    // rather than cut at the card's edge; the tool tip holds the whole text.
    const QFontMetrics metrics(font);
    QStringList lines = label->text().split('\n');
    bool shortened = false;
    for (QString& line : lines) {
        if (metrics.horizontalAdvance(line) <= textFrame.width) continue;
        line = metrics.elidedText(line, Qt::ElideMiddle, textFrame.width);
        shortened = true;
    }
    if (shortened) {
        label->setToolTip(Qt::convertFromPlainText(label->text(), Qt::WhiteSpacePre));
        label->setText(lines.join('\n'));
    }
    return statusCardNextY(y, text);
}

}  // namespace tervix::app
