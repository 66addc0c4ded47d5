/*
 * Builds the Activity tab's view, a read-only QTextEdit that fills the panel and is refilled from
 * Segment lists made by ActivityTabModel. startRefreshing refreshes at once and then on a timer.
 * Each refresh builds the segments on a utility-priority background queue and posts them to the
 * main run loop, where show replaces the text but keeps the reader's scroll position and
 * selection. A flag drops a tick while a build is still out. The weak copy of self_ lets a late
 * result reach the controller only while it still exists.
 */
#include "App/Tabs/Activity/ActivityTabController.h"

#include <QScrollBar>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "App/Tabs/Kit/TabKit.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {
namespace {

constexpr int kMargin = 16;
constexpr int kTextInset = 8;
constexpr int kFontSize = 11;

// An equal red, green and blue level gives a neutral grey, 0 black to 1 white.
QColor grey(double level) {
    return QColor::fromRgbF(static_cast<float>(level), static_cast<float>(level), static_cast<float>(level));
}

QColor fromRgb(const Rgb& colour) {
    return QColor::fromRgbF(static_cast<float>(colour.red), static_cast<float>(colour.green),
                            static_cast<float>(colour.blue));
}

}  // namespace

// coworkWatcher breaks out of the switch to the final return, so every path returns a colour.
// daemonColor.at throws std::out_of_range for a missing name; the table holds all four names used
// here.
QColor ActivityTabController::colourOf(ColourRole role) {
    switch (role) {
        case ColourRole::none:
            return grey(0.92);
        case ColourRole::grey:
            return grey(0.6);
        case ColourRole::green:
            return fromRgb({0.35, 0.85, 0.7});
        case ColourRole::red:
            return tabkit::hueColour(Hue::red);
        case ColourRole::yellow:
            // Given as 0–255 integers, unlike the fractional values around it.
            return {255, 204, 0};
        case ColourRole::statusLabel:
            return grey(0.9);
        case ColourRole::method:
            return grey(0.85);
        case ColourRole::path:
            return grey(0.7);
        case ColourRole::hook:
            return fromRgb(daemonColor.at("hook"));
        case ColourRole::policyDaemon:
            return fromRgb(daemonColor.at("policy-daemon"));
        case ColourRole::flowUploader:
            return fromRgb(daemonColor.at("flow-uploader"));
        case ColourRole::coworkWatcher:
            break;
    }
    return fromRgb(daemonColor.at("cowork-watcher"));
}

// Every role shares the same size-11 text font; a header differs only by its DemiBold weight.
QFont ActivityTabController::fontOf(FontRole role) {
    QFont font = tabkit::textFont(kFontSize, false, true);
    if (role == FontRole::header) font.setWeight(QFont::DemiBold);
    return font;
}

// self_ holds this controller's address and is the only strong owner of it, so a build's weak copy
// stops locking once the controller is destroyed.
ActivityTabController::ActivityTabController(const QRect& frame, ActivityTabModel model)
    : TabPanel(frame),
      model_(std::make_shared<const ActivityTabModel>(std::move(model))),
      queue_(platform::DispatchQueue::global(platform::QualityOfService::utility)),
      self_(std::make_shared<ActivityTabController*>(this)) {
    // The scroll view sits 16 points inside the panel and follows its size.
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    textView = new QTextEdit;
    scroll = textView;
    fill->addWidget(textView);
    textView->setReadOnly(true);
    textView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    textView->setAcceptRichText(false);
    textView->setCursorWidth(0);
    textView->setFrameShape(QFrame::NoFrame);
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    textView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    textView->setLineWrapMode(QTextEdit::WidgetWidth);
    textView->document()->setDocumentMargin(kTextInset);
    textView->setFont(fontOf(FontRole::regular));
    QPalette palette = textView->palette();
    // A transparent base lets the panel's dark window colour show through the text view.
    palette.setColor(QPalette::Base, Qt::transparent);
    palette.setColor(QPalette::Text, colourOf(ColourRole::none));
    textView->setPalette(palette);
    textView->viewport()->setAutoFillBackground(false);
    panel->setAutoFillBackground(true);
    QPalette dark = panel->palette();
    dark.setColor(QPalette::Window, tabkit::background());
    panel->setPalette(dark);
}

// The first refresh runs at once, so the tab does not stay empty for the first 2 s.
void ActivityTabController::startRefreshing() {
    refresh();
    replaceTimer(refreshTimer, kRefreshInterval, [this] { refresh(); });
}

void ActivityTabController::refresh() {
    // launchctl may hang up to its bound three times a tick: never on the interface thread. A
    // tick while a build is still out is dropped rather than queued behind it.
    ++refreshes_;
    // building_ is cleared only by show, so while one build's result is still out, every later
    // tick is counted but skipped.
    if (building_) return;
    building_ = true;
    // The model is shared, not borrowed, so a build may finish after the controller is gone.
    queue_->async([model = model_, weak = std::weak_ptr<ActivityTabController*>(self_),
                   post = platform::RunLoop::main().poster()] {
        // model->build() runs on the worker while the capture is initialised; only the finished
        // segments travel to the main thread.
        post([weak, segments = model->build()] {
            // A failed lock means the controller was destroyed, and the result is dropped.
            if (const auto self = weak.lock()) (*self)->show(segments);
        });
    });
}

void ActivityTabController::show(const std::vector<Segment>& segments) {
    building_ = false;
    ++shown_;
    QTextDocument* document = textView->document();
    // building_ and shown_ have already changed, so a missing document still lets the next tick
    // build.
    if (document == nullptr) return;
    // The reader's place and selection outlast the new text, as far as it reaches.
    const int scrolled = textView->verticalScrollBar()->value();
    const int anchor = textView->textCursor().anchor();
    const int position = textView->textCursor().position();
    document->clear();
    QTextCursor cursor(document);
    for (const Segment& segment : segments) {
        QTextCharFormat format;
        format.setFont(fontOf(segment.font));
        format.setForeground(colourOf(segment.colour));
        // Inserted as plain text: nothing a log holds is read as markup.
        cursor.insertText(QString::fromStdString(segment.text), format);
    }
    // characterCount includes the final paragraph separator, so the last valid cursor position is
    // one less. For example, the text "ab" gives a count of 3 and an end of 2.
    const int end = static_cast<int>(document->characterCount()) - 1;
    QTextCursor kept(document);
    // Both ends are clamped, so a selection beyond the shorter new text is cut at its end instead
    // of being lost.
    kept.setPosition(std::min(anchor, end));
    kept.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    textView->setTextCursor(kept);
    // Restored last, after the text and cursor are in place; QScrollBar clamps a value past the
    // new range.
    textView->verticalScrollBar()->setValue(scrolled);
}

}  // namespace tervix::app
