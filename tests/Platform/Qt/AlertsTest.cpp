/*
 * Drives the Qt alerts through their real widgets. whenShown queues a step that runs once the
 * modal event loop is up; it finds the shown alert and presses its buttons or keys, so the
 * blocking runModal in the test body can return. The fixture holds one QApplication and the
 * default Alerts for each test. The tests check the texts, the text field, button order and
 * defaults, Escape handling, which window owns a modal alert, window-modal sheets that answer
 * through a callback, and the clipboard.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <optional>

#include "Platform/Qt/Alerts.h"
#include "Platform/Qt/Clipboard.h"

namespace tervix::platform {
namespace {

// The members are built in declaration order: argc_ and argv_ must exist before application_,
// which is given them, and application_ must exist before alerts_ builds anything.
class QtAlerts : public ::testing::Test {
protected:
    QtAlerts() : application_(argc_, argv_) {}

    // Runs `step` on the alert once it shows (the modal loop is then running), so the modal call
    // in the test's body returns.
    static void whenShown(std::function<void(QWidget&)> step) {
        // A zero timer fires only once an event loop runs, which here is the modal loop inside
        // runModal.
        QTimer::singleShot(0, [step = std::move(step)] {
            QWidget* shown = QApplication::activeModalWidget();
            if (shown == nullptr) {
                ADD_FAILURE() << "no modal alert";
                return;
            }
            step(*shown);
            // Closing an alert that the step left open lets runModal return instead of leaving the
            // test waiting.
            if (shown->isVisible()) shown->close();
        });
    }

    static void pressEscape(QWidget& widget) {
        // sendEvent delivers the key press at once, before pressEscape returns.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&widget, &press);
    }

    int argc_ = 1;
    char name_[12] = "alert_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication application_;
    std::unique_ptr<Alerts> alerts_ = Alerts::system();
};

TEST_F(QtAlerts, ModalAlertShowsItsTextsAndReturnsTheButtonAndTheFieldText) {
    const Alert alert{.messageText = "Create new agent",
                      .informativeText = "Give this agent a name.",
                      .buttons = {"Create", "Cancel"},
                      .textFieldPlaceholder = "e.g. Rilo's Cursor"};
    whenShown([](QWidget& shown) {
        EXPECT_EQ(shown.windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(shown.findChild<QLabel*>("messageText")->text(), "Create new agent");
        EXPECT_EQ(shown.findChild<QLabel*>("informativeText")->text(), "Give this agent a name.");
        auto* field = shown.findChild<QLineEdit*>("textField");
        ASSERT_NE(field, nullptr);
        // The text field has a fixed size of 260 by 24.
        EXPECT_EQ(field->size(), QSize(260, 24));
        EXPECT_EQ(field->placeholderText(), "e.g. Rilo's Cursor");
        // The spaces are kept: runModal returns the text untrimmed, as typed.
        field->insert("  Build bot ");
        auto* first = shown.findChild<QPushButton*>("button0");
        EXPECT_EQ(first->text(), "Create");
        // The first button is the default, so Return would choose it.
        EXPECT_TRUE(first->isDefault());
        first->click();
    });
    const auto created = alerts_->runModal(alert);
    EXPECT_EQ(created.button, 0);
    EXPECT_EQ(created.text, "  Build bot ");

    // Escape answers with "Cancel"; the text typed so far still comes back.
    whenShown([](QWidget& shown) {
        shown.findChild<QLineEdit*>("textField")->insert("x");
        pressEscape(shown);
    });
    const auto cancelled = alerts_->runModal(alert);
    // Escape answers with the index of "Cancel", 1, so firstButton is false.
    EXPECT_EQ(cancelled.button, 1);
    EXPECT_FALSE(cancelled.firstButton());
    EXPECT_EQ(cancelled.text, "x");
}

TEST_F(QtAlerts, ButtonsKeepTheirOrderAndAnAlertWithoutButtonsHasOk) {
    whenShown([](QWidget& shown) {
        EXPECT_EQ(shown.findChild<QLineEdit*>("textField"), nullptr);
        EXPECT_EQ(shown.findChild<QPushButton*>("button1")->text(), "Cancel");
        shown.findChild<QPushButton*>("button1")->click();
    });
    EXPECT_EQ(alerts_
                  ->runModal({.style = AlertStyle::warning,
                              .messageText = "Remove all Tervix integration?",
                              .buttons = {"Remove", "Cancel"}})
                  .button,
              1);

    whenShown([](QWidget& shown) {
        EXPECT_EQ(shown.findChild<QPushButton*>("button0")->text(), "OK");
        EXPECT_EQ(shown.findChild<QPushButton*>("button1"), nullptr);
        // With no "Cancel" button, Escape closes the alert and runModal returns -1.
        pressEscape(shown);  // no "Cancel": closed unanswered
    });
    EXPECT_EQ(alerts_->runModal({.messageText = "Diagnostics copied"}).button, -1);
}

// A modal alert opens over the application's window even when no window of ours is active, as
// when the window was left in the background; with no owner it keeps to the active window.
TEST_F(QtAlerts, AModalAlertBelongsToTheApplicationsWindow) {
    QWidget window;
    window.resize(400, 300);
    // No window is active, so the owner can only come from the provider passed to Alerts::system.
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    const auto owned = Alerts::system([&window] { return &window; });
    QWidget* parent = nullptr;
    whenShown([&](QWidget& shown) {
        parent = shown.parentWidget();
        shown.findChild<QPushButton*>("button0")->click();
    });
    EXPECT_EQ(owned->runModal({.messageText = "Diagnostics copied"}).button, 0);
    EXPECT_EQ(parent, &window);

    whenShown([&](QWidget& shown) {
        parent = shown.parentWidget();
        shown.findChild<QPushButton*>("button0")->click();
    });
    EXPECT_EQ(alerts_->runModal({.messageText = "Diagnostics copied"}).button, 0);
    // The default Alerts has no owner, and with no active window the alert has no parent.
    EXPECT_EQ(parent, nullptr);
}

TEST_F(QtAlerts, SheetReturnsAtOnceAndCompletesWhenAnswered) {
    QWidget window;
    window.resize(400, 300);
    window.show();
    std::optional<AlertResponse> answered;
    // beginSheet returns before any answer; the callback runs when a button is clicked.
    alerts_->beginSheet(window, {.messageText = "Uninstall cursor?", .buttons = {"Uninstall", "Cancel"}},
                        [&](AlertResponse response) { answered = response; });
    EXPECT_FALSE(answered);
    // The sheet is a child of the window, found by its object name "alert", and is modal only to
    // that window.
    auto* sheet = window.findChild<QWidget*>("alert");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    sheet->findChild<QPushButton*>("button0")->click();
    // The click calls the callback at once, so the answer is there without running the event loop.
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->button, 0);
}

TEST_F(QtAlerts, ClipboardHoldsThePlainTextLastPut) {
    clipboard::setString("first");
    // The second string replaces the first; the non-ASCII bullets must come back unchanged.
    clipboard::setString("=== REPORT ===\nkey = ••••\n");
    EXPECT_EQ(clipboard::string(), "=== REPORT ===\nkey = ••••\n");
}

}  // namespace
}  // namespace tervix::platform
