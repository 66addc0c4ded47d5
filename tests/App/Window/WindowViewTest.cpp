/*
 * Exercises the main window shell and its controls inside a Qt test application, with a run loop
 * on virtual time. WindowShellTest builds a fresh window and WindowShell for each test. Its hooks
 * count Trouble-tab renders and credential requests, so tests can check geometry, tab selection,
 * the refresh timers, keyboard focus and painted pixels. Pixel checks grab a widget's image and
 * compare sampled colours with palette constants through near and blend. The Controls tests draw
 * pill buttons, rounded text fields, stock buttons under the application palette, an alert and
 * status cards, mostly on a canvas filled with the window background.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <algorithm>
#include <memory>

#include "App/Common/Globals.h"
#include "App/Tabs/Trouble/TroubleBuilders.h"
#include "App/Theme/Palette.h"
#include "App/Window/Controls/FlippedView.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/RoundedTextField.h"
#include "App/Window/MainWindow.h"
#include "App/Window/WindowShell.h"
#include "Platform/Qt/Alerts.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/QtTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/TempDir.h"

namespace tervix::app {
namespace window_view_test {
namespace {

using namespace std::chrono_literals;

// Converted once so that every pixel probe compares against the same QColor values.
const QColor kBgPixel = toQColor(kBg);
const QColor kAccentPixel = toQColor(kAccent);

// Sends synthetic enter and leave events straight to the widget, so no real pointer is needed; the
// point (2, 2) lies inside every widget hovered here.
void hover(QWidget& widget, bool inside) {
    if (inside) {
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QApplication::sendEvent(&widget, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&widget, &leave);
    }
}

// Searches direct children only, so labels nested inside panels are never matched. The first match
// in child order wins, and nullptr is returned when none matches, which some callers use to prove
// a label is absent.
QLabel* labelWithText(QWidget& parent, const QString& text) {
    for (QLabel* label : parent.findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->text() == text) return label;
    return nullptr;
}

class WindowShellTest : public ::testing::Test {
protected:
    // Members start in declaration order, so the sandbox exists before anything else. The
    // virtual-time loop exists before ScopedMainRunLoop installs it, and qtApp() runs before any
    // widget is made. Selecting tab 0 after buildShell starts every test on the Setup panel, and
    // loop.runFor then moves virtual time forward so timers fire without real waiting.
    WindowShellTest() : loop(platform::RunLoop::Clock::virtualTime), scoped(loop) {
        qtApp();
        window = createMainWindow();
        shell = std::make_unique<WindowShell>(window.get(),
                                              hooks((tervix::testing::sourceDir() + "/App/Resources"), "1.0"));
        shell->buildShell();
        shell->selectTab(0);
    }

    // The callbacks capture this and bump the fixture's counters. A nullopt resources directory
    // builds without the logo image, and a nullopt version shows as "v?", as the geometry test
    // checks.
    WindowShell::Hooks hooks(std::optional<std::string> resources, std::optional<std::string> version) {
        WindowShell::Hooks out;
        out.renderTroubleshootTab = [this] { ++troubleRenders; };
        out.credentials = [this] {
            ++credentialCalls;
            // Without a key no request starts, so every tick asks for the credentials again.
            return CaptureCredentials{"", "https://cp.example"};
        };
        out.resourcesDirectory = std::move(resources);
        out.shortVersion = std::move(version);
        return out;
    }

    // Returns the indices of the panels that are not hidden, in tab order; after a selection it
    // should hold exactly one index.
    std::vector<int> visiblePanels() const {
        std::vector<int> shown;
        for (int i = 0; i < kTabCount; ++i)
            if (!shell->panelOf(i)->isHidden()) shown.push_back(i);
        return shown;
    }

    // The window's tabs (the Network tab's managers, the file tabs, the Activity tab's logs) work
    // inside it, never on the machine's state.
    testing::Sandbox sandbox;
    // Timers created by the tabs run on this loop's virtual clock, so runFor(10s) completes at
    // once.
    platform::RunLoop loop;
    platform::ScopedMainRunLoop scoped;
    int troubleRenders = 0;
    int credentialCalls = 0;
    // The shell keeps the raw window pointer. Because shell is declared after window, it is
    // destroyed first and never outlives the widget it builds into.
    std::unique_ptr<QWidget> window;
    std::unique_ptr<WindowShell> shell;
};

TEST_F(WindowShellTest, WindowIsFixedDarkCentredAndUntitled) {
    EXPECT_EQ(window->size(), QSize(560, 740));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_TRUE(window->windowTitle().isEmpty());
    // The frame is centred on the primary screen's available geometry, not on its full geometry.
    EXPECT_EQ(window->frameGeometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());

    // Closing only hides it; the same object shows again.
    bringToFront(*window);
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());
    bringToFront(*window);
    EXPECT_TRUE(window->isVisible());
    window->hide();
}

TEST_F(WindowShellTest, HeaderTabsAndPanelsSitAtTheirWidgetFrames) {
    // Frames are relative to the parent. Tabs sit on a 66-pixel pitch from x = 18, so tab 7 starts
    // at 18 + 66 × 7 = 480. Panels fill the area under the header: 120 + 620 = 740, the window
    // height.
    struct Case {
        QWidget* widget;
        QRect frame;
    } cases[] = {
        {labelWithText(*window, "tervix"), {64, 36, 160, 28}},
        {labelWithText(*window, "Agent governance for AI coding tools"), {64, 66, 360, 14}},
        {labelWithText(*window, "v1.0"), {464, 48, 72, 16}},
        {shell->tabButtons.at(0), {18, 84, 64, 30}},
        {shell->tabButtons.at(7), {480, 84, 64, 30}},
        {shell->panelOf(0), {0, 120, 560, 620}},
        {shell->panelOf(4), {0, 120, 560, 620}},
        {shell->panelOf(7), {0, 120, 560, 620}},
    };
    for (const auto& c : cases) {
        ASSERT_NE(c.widget, nullptr);
        // The class name in the failure message tells which case failed.
        EXPECT_EQ(c.widget->geometry(), c.frame) << c.widget->metaObject()->className();
    }
    std::vector<std::string> titles;
    for (const TabButton* button : shell->tabButtons)
        titles.push_back(button->label->text().toStdString());
    EXPECT_EQ(titles, (std::vector<std::string>{"Setup", "Network", "Guard", "Catalog", "Captures", "Activity", "Hooks",
                                                "Trouble"}));
    // The logo is found as the direct-child label that holds a pixmap; if several hold one, the
    // last one wins.
    QLabel* logo = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (!label->pixmap().isNull()) logo = label;
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->geometry(), QRect(24, 34, 32, 32));

    // Built again without a logo or a version: no image, "v?", and nothing of the first build.
    shell = std::make_unique<WindowShell>(window.get(), hooks(std::nullopt, std::nullopt));
    shell->buildShell();
    EXPECT_NE(labelWithText(*window, "v?"), nullptr);
    EXPECT_EQ(labelWithText(*window, "v1.0"), nullptr);
    for (QLabel* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        EXPECT_TRUE(label->pixmap().isNull());
    int buttons = 0;
    // Counts only direct children that are TabButtons.
    for (QObject* child : window->children())
        buttons += dynamic_cast<TabButton*>(child) != nullptr;
    EXPECT_EQ(buttons, 8);
    // The version comes from the bundle's Info.plist: markup in it shows as written.
    shell = std::make_unique<WindowShell>(window.get(), hooks(std::nullopt, "<b>1.0</b>"));
    shell->buildShell();
    QLabel* version = labelWithText(*window, "v<b>1.0</b>");
    ASSERT_NE(version, nullptr);
    expectShownAsWritten(*version);
}

TEST_F(WindowShellTest, SelectingATabShowsOnlyItsPanelAndDrivesTheRefreshers) {
    // The Setup tab makes no credential request.
    EXPECT_EQ(visiblePanels(), std::vector<int>{0});
    EXPECT_EQ(credentialCalls, 0);

    // Selecting Captures asks for credentials at once, and its timer asks once more within 10
    // virtual seconds.
    shell->selectTab(4);
    EXPECT_EQ(visiblePanels(), std::vector<int>{4});
    EXPECT_EQ(credentialCalls, 1);
    loop.runFor(10s);
    EXPECT_EQ(credentialCalls, 2);

    shell->selectTab(0);
    // Leaving Captures drops its loader timer, so 30 more seconds bring no further calls.
    EXPECT_EQ(shell->capturesTab->loader.timer, nullptr);
    loop.runFor(30s);
    EXPECT_EQ(credentialCalls, 2);

    // Activity refreshes once on selection and twice more within 4 seconds.
    shell->selectTab(5);
    EXPECT_EQ(visiblePanels(), std::vector<int>{5});
    ASSERT_NE(shell->activityTab->refreshTimer, nullptr);
    EXPECT_EQ(shell->activityTab->refreshCount(), 1);
    loop.runFor(4s);
    EXPECT_EQ(shell->activityTab->refreshCount(), 3);
    EXPECT_EQ(troubleRenders, 0);

    // Trouble stops the Activity timer and renders through the hook instead of a timer.
    shell->selectTab(7);
    EXPECT_EQ(visiblePanels(), std::vector<int>{7});
    EXPECT_EQ(shell->activityTab->refreshTimer, nullptr);
    EXPECT_EQ(troubleRenders, 1);
    loop.runFor(10s);
    EXPECT_EQ(shell->activityTab->refreshCount(), 3);
    EXPECT_EQ(credentialCalls, 2);

    shell->selectTab(7);
    EXPECT_EQ(troubleRenders, 2) << "the Trouble tab is rebuilt at every selection";
}

// A closed window asks nothing of anyone: every tab's refresher stops while it is hidden, and on
// its return each refreshes once and goes on.
TEST_F(WindowShellTest, AHiddenWindowRefreshesNothingAndRefreshesOnceOnItsReturn) {
    // The window is shown first so that closing it below is a real transition from visible to
    // hidden.
    bringToFront(*window);
    shell->selectTab(4);
    loop.runFor(10s);
    ASSERT_EQ(credentialCalls, 2);
    // These are seven timers across five tabs. All of them run while Captures is selected, so the
    // Network, Guard, Catalog and Hooks timers run whichever tab is shown.
    const auto timers = [&] {
        return std::vector<bool>{shell->capturesTab->loader.timer != nullptr,
                                 shell->networkMonitorTab->refreshTimer != nullptr,
                                 shell->guardTab->watcher.timer != nullptr,
                                 shell->guardTab->rawWatcher.timer != nullptr,
                                 shell->guardTab->effectiveWatcher.timer != nullptr,
                                 shell->catalogTab->watcher.timer != nullptr,
                                 shell->hooksTab->model.timer != nullptr};
    };
    ASSERT_EQ(timers(), std::vector<bool>(7, true));

    // Closing pauses every refresher, and 60 idle seconds bring no fetch.
    window->close();
    EXPECT_TRUE(shell->refreshersPaused());
    EXPECT_EQ(timers(), std::vector<bool>(7, false));
    loop.runFor(60s);
    EXPECT_EQ(credentialCalls, 2) << "the Captures tab fetched behind a closed window";

    // On return there is one immediate fetch (3), the timers restart, and the next tick brings 4.
    bringToFront(*window);
    EXPECT_EQ(credentialCalls, 3) << "one refresh on the window's return";
    EXPECT_EQ(timers(), std::vector<bool>(7, true));
    loop.runFor(10s);
    EXPECT_EQ(credentialCalls, 4);

    // The Activity tab likewise, and a tab that is not shown stays stopped on the return.
    shell->selectTab(5);
    const int refreshes = shell->activityTab->refreshCount();
    window->hide();
    loop.runFor(10s);
    EXPECT_EQ(shell->activityTab->refreshCount(), refreshes);
    bringToFront(*window);
    EXPECT_EQ(shell->activityTab->refreshCount(), refreshes + 1);
    EXPECT_EQ(shell->capturesTab->loader.timer, nullptr);
    window->hide();
}

TEST_F(WindowShellTest, ClickingATabSelectsItAndLabelsFollowSelectionAndHover) {
    TabButton& network = *shell->tabButtons.at(1);
    // The label's WindowText role holds the state colour.
    auto colour = [](const TabButton& button) { return button.label->palette().color(QPalette::WindowText); };
    // A press at (10, 10) falls inside tab 3's frame, so selection happens on the press alone,
    // with no release sent.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(shell->tabButtons.at(3), &press);
    EXPECT_EQ(shell->selectedTab, 3);
    EXPECT_TRUE(shell->tabButtons.at(3)->isSelected);
    EXPECT_EQ(colour(*shell->tabButtons.at(3)), toQColor(kAccent));

    // Colours follow these rules: muted when neither selected nor hovered, text when hovered,
    // accent when selected, whatever the hover.
    EXPECT_EQ(colour(network), toQColor(kMuted));
    hover(network, true);
    EXPECT_TRUE(network.isHovering);
    EXPECT_EQ(colour(network), toQColor(kText));
    // Selected while hovered: accent; the hover survives the selection and shows once it moves on.
    shell->selectTab(1);
    EXPECT_EQ(colour(network), toQColor(kAccent));
    hover(network, false);
    EXPECT_EQ(colour(network), toQColor(kAccent));
    hover(network, true);
    shell->selectTab(0);
    EXPECT_EQ(colour(network), toQColor(kText));
    hover(network, false);
    EXPECT_EQ(colour(network), toQColor(kMuted));
}

// The tab row from the keyboard: Tab reaches every tab, the arrows move along the row (wrapping
// at its ends) and select as they go, and Space selects the focused tab.
TEST_F(WindowShellTest, TheTabsAreReachedAndChosenFromTheKeyboard) {
    // Every tab button accepts Tab focus.
    for (TabButton* button : shell->tabButtons)
        EXPECT_TRUE(button->focusPolicy() & Qt::TabFocus) << button->title;
    // Sends the key straight to a widget, without going through the window.
    const auto press = [](QWidget* to, int key) {
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(to, &event);
    };
    shell->selectTab(0);
    shell->tabButtons.at(0)->setFocus(Qt::TabFocusReason);
    // Each key goes where the focus is, as a typed one does: the focus moves with the selection.
    press(window->focusWidget(), Qt::Key_Right);
    EXPECT_EQ(shell->selectedTab, 1);
    EXPECT_EQ(window->focusWidget(), shell->tabButtons.at(1));
    press(window->focusWidget(), Qt::Key_Left);
    EXPECT_EQ(window->focusWidget(), shell->tabButtons.at(0));
    // Left from tab 0 wraps to the last tab.
    press(window->focusWidget(), Qt::Key_Left);
    EXPECT_EQ(shell->selectedTab, kTabCount - 1);
    EXPECT_EQ(window->focusWidget(), shell->tabButtons.at(kTabCount - 1));
    // Space is sent to tab 4 directly and selects that tab.
    press(shell->tabButtons.at(4), Qt::Key_Space);
    EXPECT_EQ(shell->selectedTab, 4);
}

// Where the keyboard is in the tab row shows: a focused tab, selected or not, is drawn with a
// ring round its title, clear of the accent line, and the ring goes with the focus.
TEST_F(WindowShellTest, TheFocusedTabIsDrawnWithARing) {
    bringToFront(*window);
    // Focus only takes in the active window, so this waits up to 30 real seconds on steady_clock
    // for activation; the virtual loop plays no part here.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (QApplication::activeWindow() != window.get() && std::chrono::steady_clock::now() < end)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_EQ(QApplication::activeWindow(), window.get());
    TabButton& setup = *shell->tabButtons.at(0);
    TabButton& network = *shell->tabButtons.at(1);
    // Focus is moved to the window itself, so both tabs are grabbed without a ring as baselines.
    window->setFocus();
    ASSERT_FALSE(setup.hasFocus() || network.hasFocus());
    const QImage setupPlain = setup.grab().toImage();
    const QImage networkPlain = network.grab().toImage();

    // Network gets focus first and Setup last, so at the end the focus has left Network, which the
    // check after the loop relies on.
    for (TabButton* focused : {&network, &setup}) {
        SCOPED_TRACE(focused->title);
        focused->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focused->hasFocus());
        const QImage plain = focused == &setup ? setupPlain : networkPlain;
        const QImage ringed = focused->grab().toImage();
        // The ring's left side halfway down the title, over what the plain tab shows there.
        const QColor expected = blend(kAccentPixel, 0.7, plain.pixelColor(1, 13));
        EXPECT_TRUE(near(ringed.pixelColor(1, 13), expected)) << ringed.pixelColor(1, 13).name().toStdString();
        EXPECT_TRUE(near(ringed.pixelColor(32, 2), blend(kAccentPixel, 0.7, plain.pixelColor(32, 2))));
        // The accent line under the selected tab stays as it was.
        for (const int row : {26, 27, 28, 29})
            EXPECT_EQ(ringed.pixelColor(32, row), plain.pixelColor(32, row)) << row;
    }
    // The focus has moved on: the tab it left is drawn plain again.
    EXPECT_EQ(network.grab().toImage(), networkPlain);
    window->hide();
}

TEST_F(WindowShellTest, ScreenshotShowsTheBackgroundAndTheAccentLineUnderTheSelectedTabOnly) {
    // The accent line lies on rows 112 and 113 under tab 0 (x from 18 to 82), and not on rows 110,
    // 111 or 114.
    const QImage image = screenshot(*window, "shell-tab0");
    EXPECT_TRUE(near(image.pixelColor(300, 500), kBgPixel)) << image.pixelColor(300, 500).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(5, 5), kBgPixel));
    for (const int x : {20, 50, 80}) {
        for (const int row : {112, 113})
            EXPECT_TRUE(near(image.pixelColor(x, row), kAccentPixel)) << x << "," << row;
        for (const int row : {110, 111, 114})
            EXPECT_FALSE(near(image.pixelColor(x, row), kAccentPixel)) << x << "," << row;
    }
    // Each other tab's centre is 18 + 66 × tab + 32; tab 1 gives 116, so no accent may appear
    // there.
    for (int tab = 1; tab < kTabCount; ++tab)
        for (const int row : {112, 113})
            EXPECT_FALSE(near(image.pixelColor(18 + 66 * tab + 32, row), kAccentPixel)) << "tab " << tab;

    // After tab 3 is selected, the line leaves tab 0 and appears at 18 + 198 + 32 = 248.
    shell->selectTab(3);
    const QImage third = screenshot(*window, "shell-tab3");
    EXPECT_FALSE(near(third.pixelColor(50, 112), kAccentPixel));
    EXPECT_TRUE(near(third.pixelColor(18 + 66 * 3 + 32, 113), kAccentPixel));
}

// A parent painted in the window's background, for controls drawn on it.
std::unique_ptr<FlippedView> darkCanvas(int width, int height) {
    // The canvas fills itself with kBg, so anti-aliased control edges blend against the same
    // colour a real window shows.
    auto canvas = std::make_unique<FlippedView>();
    canvas->resize(width, height);
    QPalette palette = canvas->palette();
    palette.setColor(QPalette::Window, toQColor(kBg));
    canvas->setPalette(palette);
    canvas->setAutoFillBackground(true);
    return canvas;
}

// Three pills, one per state: enabled shows the accent, disabled shows grey 77, and hovered shows
// the accent at 0.85 over the background. Each is probed at x = 28, left of its title, on its
// vertical centre.
TEST(Controls, PillButtonFillFollowsEnabledDisabledAndHover) {
    qtApp();
    auto canvas = darkCanvas(200, 120);
    auto* enabled = new PillButton("Install", canvas.get());
    enabled->setGeometry(10, 10, 120, 32);
    auto* disabled = new PillButton("Install", canvas.get());
    disabled->setGeometry(10, 50, 120, 32);
    disabled->setEnabled(false);
    auto* hovered = new PillButton("Install", canvas.get());
    hovered->setGeometry(10, 85, 120, 32);
    hover(*hovered, true);
    EXPECT_TRUE(hovered->isHovering());

    const QImage image = screenshot(*canvas, "pill-buttons");
    // Probed left of the centred title, inside the pill.
    EXPECT_TRUE(near(image.pixelColor(28, 26), kAccentPixel)) << image.pixelColor(28, 26).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(28, 66), QColor(77, 77, 77))) << image.pixelColor(28, 66).name().toStdString();
    const QColor expected = blend(kAccentPixel, 0.85, kBgPixel);
    EXPECT_TRUE(near(image.pixelColor(28, 101), expected)) << image.pixelColor(28, 101).name().toStdString();
    // The rounded ends leave the corners to the background.
    EXPECT_TRUE(near(image.pixelColor(11, 11), kBgPixel));

    // After the leave the hovered pill returns to the full accent, and setPillColor replaces the
    // fill colour.
    hover(*hovered, false);
    EXPECT_TRUE(near(screenshot(*canvas, "pill-buttons-left").pixelColor(28, 101), kAccentPixel));
    hovered->setPillColor(toQColor(kWarning));
    EXPECT_TRUE(near(screenshot(*canvas, "pill-buttons-warning").pixelColor(28, 101), toQColor(kWarning)));
}

TEST(Controls, RoundedTextFieldHasItsBorderAndNoFocusRing) {
    qtApp();
    auto canvas = darkCanvas(240, 60);
    auto* field = new RoundedTextField(canvas.get());
    // The hinted height is at least 36, the height given to the field below.
    EXPECT_GE(field->sizeHint().height(), 36);
    field->setGeometry(10, 10, 200, 36);
    canvas->show();
    const QImage idle = screenshot(*canvas, "text-field");

    // The fill is white at 5% over the background, checked within a tolerance of 3.
    const QColor inside = blend(QColor(255, 255, 255), 0.05, kBgPixel);
    EXPECT_TRUE(near(idle.pixelColor(110, 28), inside, 3)) << idle.pixelColor(110, 28).name().toStdString();
    // A faint white line drawn over the fill, alike on the top and left edges.
    const QColor border = idle.pixelColor(110, 10);
    EXPECT_GE(border.red(), inside.red() + 8) << border.name().toStdString();
    EXPECT_EQ(idle.pixelColor(10, 28), border);
    EXPECT_TRUE(near(idle.pixelColor(5, 28), kBgPixel));

    // Activating the canvas lets setFocus take effect. The probes cover the border on all four
    // sides and the pixels just outside it.
    QApplication::setActiveWindow(canvas.get());
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    const QImage focused = screenshot(*canvas, "text-field-focused");
    // Only the caret may differ; the border and the area around it stay as they were.
    for (const QPoint probe : {QPoint(110, 10), QPoint(110, 45), QPoint(10, 28), QPoint(209, 28), QPoint(110, 9),
                               QPoint(110, 47), QPoint(8, 28)})
        EXPECT_EQ(focused.pixelColor(probe), idle.pixelColor(probe)) << probe.x() << "," << probe.y();

    // Typed text keeps its distance from the rounded border.
    field->clearFocus();
    QPalette palette = field->palette();
    palette.setColor(QPalette::Text, Qt::white);
    field->setPalette(palette);
    field->setText("acme");
    const QImage typed = screenshot(*canvas, "text-field-typed");
    // Scans columns from left to right and, within each column, rows 14 to 41, stopping at the
    // first pixel lighter than 128.
    int firstInk = -1;
    for (int x = 11; x < 60 && firstInk < 0; ++x)
        for (int y = 14; y < 42 && firstInk < 0; ++y)
            if (typed.pixelColor(x, y).lightness() > 128) firstInk = x;
    // The bound is the field's x of 10, plus 1 for the border, plus the inner padding, with one
    // pixel of slack.
    EXPECT_GE(firstInk, 10 + 1 + RoundedTextField::kInnerPadding - 1) << "text starts at " << firstInk;
    canvas->hide();
}

// The brightest pixel of `rect` in `image`: where a control's text is drawn.
int brightest(const QImage& image, const QRect& rect) {
    int out = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            out = std::max(out, qGray(image.pixel(x, y)));
    return out;
}

// The application's palette is dark everywhere: alerts, fields' placeholders, and buttons that
// are disabled look it.
TEST(Controls, TheApplicationPaletteIsDarkWithDimmedDisabledControls) {
    qtApp();
    // The global palette is saved so that the end of the test can put it back.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(applicationPalette());

    QWidget host;
    host.resize(400, 140);
    host.setAutoFillBackground(true);
    auto* enabled = new QPushButton("Enable Filter", &host);
    enabled->setGeometry(10, 10, 180, 32);
    auto* disabled = new QPushButton("Filter Active", &host);
    disabled->setGeometry(210, 10, 180, 32);
    disabled->setEnabled(false);
    auto* field = new RoundedTextField(&host);
    field->setPlaceholderText("your-team");
    field->setGeometry(10, 60, 260, 32);
    host.show();
    QApplication::processEvents();
    const QImage image = screenshot(host, "palette-controls");
    const QColor background = image.pixelColor(395, 135);
    EXPECT_LT(background.lightness(), 60) << background.name().toStdString();
    // Insetting by 4 keeps button borders out of the brightest-pixel search.
    const int lit = brightest(image, enabled->geometry().adjusted(4, 4, -4, -4));
    const int dim = brightest(image, disabled->geometry().adjusted(4, 4, -4, -4));
    EXPECT_GT(lit - dim, 60) << lit << " enabled, " << dim << " disabled";
    const QRect placeholder = field->geometry().adjusted(6, 6, -6, -6);
    // Sampled at the inset rect's right end, mid-height, away from the left-aligned placeholder
    // text.
    const int fieldFace = qGray(image.pixel(placeholder.right(), placeholder.center().y()));
    EXPECT_GT(brightest(image, placeholder), fieldFace + 40) << "the placeholder reads lighter than its field";

    // An alert on a window of its own palette's making is drawn dark too.
    QWidget window;
    window.resize(500, 300);
    window.show();
    // The alert dialog is found by its object name "alert", and a pixel near its bottom-left
    // corner must be dark.
    auto alerts = platform::Alerts::system();
    alerts->beginSheet(window,
                       {platform::AlertStyle::warning,
                        "Remove all Tervix integration?",
                        "This cannot be undone.",
                        {"Remove", "Cancel"}},
                       [](platform::AlertResponse) {});
    QApplication::processEvents();
    auto* dialog = window.findChild<QDialog*>("alert");
    ASSERT_NE(dialog, nullptr);
    const QImage alert = dialog->grab().toImage();
    (void)alert.save(QString::fromStdString(tervix::testing::artefactDir() + "/window/palette-alert.png"));
    EXPECT_LT(alert.pixelColor(2, alert.height() - 2).lightness(), 60);
    dialog->reject();
    QApplication::setPalette(before);
}

TEST(Controls, StatusCardsGrowWithTheirLinesAndTintTheirBorders) {
    qtApp();
    auto canvas = darkCanvas(400, 260);
    // The header takes 22 pixels, so starting at 10 gives the next y, 32.
    int y = _sectionHeader(canvas.get(), 10, 400, "CHECKS");
    EXPECT_EQ(y, 32);
    // Each card is 16 pixels per line, plus 28, plus an 8-pixel gap. The trailing newline makes
    // two lines, so the card ends at 32 + 32 + 28 + 8 = 100, and the one-line card ends at 100 +
    // 16 + 28 + 8 = 152.
    const int second = _statusCard(canvas.get(), y, 400, true, "Hook installed\n");
    EXPECT_EQ(second, 32 + 16 * 2 + 28 + 8);
    const int end = _statusCard(canvas.get(), second, 400, false, "Proxy down");
    EXPECT_EQ(end, second + 16 + 28 + 8);

    const QImage image = screenshot(*canvas, "status-cards");
    // Borders are the state colour at 25% over the background, sampled on each card's top row.
    const QColor okBorder = blend(kAccentPixel, 0.25, kBgPixel);
    const QColor warningBorder = blend(toQColor(kWarning), 0.25, kBgPixel);
    EXPECT_TRUE(near(image.pixelColor(200, y), okBorder, 6)) << image.pixelColor(200, y).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(200, second), warningBorder, 6))
        << image.pixelColor(200, second).name().toStdString();
    // The dots sit halfway down each card in the full colour.
    EXPECT_TRUE(near(image.pixelColor(18, y + 30), kAccentPixel));
    EXPECT_TRUE(near(image.pixelColor(18, second + 22), toQColor(kWarning)));
}

}  // namespace
}  // namespace window_view_test
}  // namespace tervix::app
