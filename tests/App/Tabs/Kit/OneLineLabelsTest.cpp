#include <gtest/gtest.h>

#include <QTextDocument>
#include <memory>
#include <string>

#include "App/Tabs/Kit/TabKit.h"
#include "App/Window/Controls/ElidingLabel.h"
#include "tests/App/QtTestSupport.h"

namespace tervix::app {
namespace {

// What a tool tip reads, its markup taken away.
QString toolTipText(const QLabel& label) {
    QTextDocument document;
    document.setHtml(label.toolTip());
    return document.toPlainText();
}

// A one-line label shows each line break as a mark; its tool tip holds the text with its breaks.
TEST(OneLineLabels, TheToolTipHoldsTheLineBreaksTheLabelShowsAsMarks) {
    qtApp();
    const std::string text = "new\nline.example\nthird";
    const QString broken = QString::fromStdString(text);
    const auto elided = std::make_unique<tabkit::ElidedLabel>(text, 11, Qt::white);
    const auto eliding = std::make_unique<ElidingLabel>(QString::fromStdString(text));
    const auto pill = std::make_unique<tabkit::CapsulePill>(text, Hue::grey);
    eliding->resize(400, 20);
    const struct {
        const char* name;
        const QLabel& label;
        QString shown;
        QString tip;
    } cases[] = {
        {"ElidedLabel", *elided, elided->text(), broken},
        {"ElidingLabel", *eliding, eliding->shownText(), broken},
        {"CapsulePill", *pill, pill->text(), broken.toUpper()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown.count(QChar(0x23CE)), 2) << c.shown.toStdString();
        EXPECT_EQ(toolTipText(c.label), c.tip) << c.label.toolTip().toStdString();
    }
}

}  // namespace
}  // namespace tervix::app
