/*
 * Shows alerts as Qt dialogs behind the Alerts interface. DialogAlerts builds an AlertDialog for
 * each alert. runModal keeps the dialog on the stack and blocks in exec, while beginSheet puts it
 * on the heap, opens it window-modal and hands the answer to a completion once it finishes. The
 * dialog records its AlertResponse as it closes, through answer for a button or reject for Escape
 * and window closing, and copies the text field's content either way.
 */
#include "Platform/Qt/Alerts.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "Platform/Qt/QtText.h"

namespace tervix::platform {
namespace {

using qt::qstring;

// One alert as a dialog: the style's icon beside the texts, the optional text field, then the
// buttons in the given order, right-aligned, the first as default. Escape answers with a button
// titled "Cancel" when there is one, else closes the dialog unanswered.
class AlertDialog : public QDialog {
public:
    AlertDialog(const Alert& alert, QWidget* parent) : QDialog(parent) {
        setObjectName("alert");
        setWindowTitle(qAppName());
        auto* outer = new QHBoxLayout(this);
        auto* icon = new QLabel(this);
        const auto standard =
            alert.style == AlertStyle::warning ? QStyle::SP_MessageBoxWarning : QStyle::SP_MessageBoxInformation;
        // The style's standard warning or information icon, drawn at 48 by 48 pixels and kept at
        // the top of the row.
        icon->setPixmap(style()->standardIcon(standard).pixmap(48, 48));
        outer->addWidget(icon, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        outer->addLayout(column);

        auto* message = new QLabel(qstring(alert.messageText), this);
        message->setObjectName("messageText");
        QFont bold = message->font();
        bold.setBold(true);
        message->setFont(bold);
        message->setWordWrap(true);
        column->addWidget(message);
        if (!alert.informativeText.empty()) {
            auto* informative = new QLabel(qstring(alert.informativeText), this);
            informative->setObjectName("informativeText");
            informative->setWordWrap(true);
            column->addWidget(informative);
        }
        // The field exists only when a placeholder is set; otherwise field_ stays null, which
        // keepText and the final focus call rely on.
        if (alert.textFieldPlaceholder) {
            field_ = new QLineEdit(this);
            field_->setObjectName("textField");
            field_->setPlaceholderText(qstring(*alert.textFieldPlaceholder));
            field_->setFixedSize(Alert::kTextFieldWidth, Alert::kTextFieldHeight);
            column->addWidget(field_);
        }

        auto* row = new QHBoxLayout;
        // The stretch comes before the buttons, so it takes the spare width and the buttons sit at
        // the right.
        row->addStretch();
        column->addLayout(row);
        // A copy, so an empty list can become the single button "OK" (index 0) without touching
        // the caller's alert.
        std::vector<std::string> titles = alert.buttons;
        if (titles.empty()) titles.emplace_back("OK");
        for (size_t i = 0; i < titles.size(); ++i) {
            auto* button = new QPushButton(qstring(titles[i]), this);
            button->setObjectName(QStringLiteral("button%1").arg(i));
            button->setAutoDefault(i == 0);
            button->setDefault(i == 0);
            const int index = static_cast<int>(i);
            QObject::connect(button, &QPushButton::clicked, this, [this, index] { answer(index); });
            // Only an exact "Cancel" title counts; with several, the last one wins.
            if (titles[i] == "Cancel") cancelIndex_ = index;
            row->addWidget(button);
        }
        if (field_ != nullptr) field_->setFocus();
    }

    [[nodiscard]] AlertResponse response() const { return response_; }

    // Escape and the window's close button end here. Example: buttons {"Delete", "Cancel"} and
    // Escape give button 1; with no Cancel the button stays -1. A button already pressed is not
    // overwritten.
    void reject() override {
        if (cancelIndex_ >= 0 && response_.button < 0) response_.button = cancelIndex_;
        keepText();
        QDialog::reject();
    }

private:
    void answer(int index) {
        response_.button = index;
        keepText();
        QDialog::accept();
    }
    // Copies the field before the dialog closes; without a field the response's text stays empty.
    void keepText() {
        if (field_ != nullptr) response_.text = field_->text().toStdString();
    }

    QLineEdit* field_ = nullptr;
    int cancelIndex_ = -1;
    AlertResponse response_;
};

class DialogAlerts final : public Alerts {
public:
    explicit DialogAlerts(std::function<QWidget*()> owner) : owner_(std::move(owner)) {}

    // The owner is asked anew each time; when it gives null, the active window (possibly none)
    // becomes the parent.
    AlertResponse runModal(const Alert& alert) override {
        QWidget* owner = owner_ ? owner_() : nullptr;
        AlertDialog dialog(alert, owner != nullptr ? owner : QApplication::activeWindow());
        dialog.setWindowModality(Qt::ApplicationModal);
        dialog.exec();
        return dialog.response();
    }

    void beginSheet(QWidget& window, const Alert& alert, std::function<void(AlertResponse)> completion) override {
        auto* dialog = new AlertDialog(alert, &window);
        dialog->setWindowFlag(Qt::Sheet);
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // finished follows both accept and reject, so the completion runs for a button and for
        // Escape alike; the dialog is the connection's context, so the connection goes with it.
        QObject::connect(dialog, &QDialog::finished, dialog,
                         [dialog, completion = std::move(completion)] { completion(dialog->response()); });
        dialog->open();
    }

private:
    std::function<QWidget*()> owner_;
};

}  // namespace

std::unique_ptr<Alerts> Alerts::system(std::function<QWidget*()> owner) {
    return std::make_unique<DialogAlerts>(std::move(owner));
}

}  // namespace tervix::platform
