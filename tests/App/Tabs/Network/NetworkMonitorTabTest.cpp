/*
 * Drives the network monitor tab controller against fake managers. A factory builds the fakes, and
 * each fake writes its calls into a shared Record and hands its pointer to the fixture. Tests can
 * therefore set states and then take back, in order, the calls the tab made. A run loop on virtual
 * time serves as the main loop, so the polling timer and posted redraws happen only when the test
 * runs it; settle turns that loop once and then processes Qt events. The tests cover construction
 * and polling, buttons and the Return key, state changes from other threads, long errors that must
 * wrap, and screenshots checked for texts, colours and dots.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QShortcut>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/Tabs/Network/NetworkMonitorTabController.h"
#include "App/Window/ShellLayout.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/App/Tabs/TabWidgetChecks.h"

namespace tervix::app {
namespace network_monitor_tab_test {
namespace {

using namespace std::chrono_literals;
using networkmonitor::kFilterExtensionID;
using networkmonitor::kProxyExtensionID;
using Ext = ExtensionManager::State;
using Conf = ConfigurationState;
using Calls = std::vector<std::string>;

// The panel frame that every tab is built and sized with.
const Frame kPanel = shell::panel(kWindowWidth, kWindowHeight);

// What the tab asked of its managers, in order, by manager name.
struct Record {
    // Guarded by the mutex because a fake may be called from a thread other than the test's.
    void add(std::string call) {
        const std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    // Returns the calls since the previous take and empties the list, so each expectation sees
    // only its own step's calls.
    Calls take() {
        const std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
    std::mutex mutex;
    Calls calls;
    // Threads that read a state: the view must read on the main thread only.
    std::vector<std::thread::id> readers;
};

// A manager whose state the test sets, from any thread, and which tells the tab as the real
// ones do.
template <typename Control, typename State>
class Fake : public Control {
public:
    // The manager starts in initial, and the test changes it only through set.
    Fake(std::string name, Record& record, State initial) : name_(std::move(name)), record_(record), state_(initial) {}
    // Records the calling thread under Record's mutex so a test can later check that every read
    // came from the main thread.
    State state() const override {
        const std::lock_guard lock(record_.mutex);
        record_.readers.push_back(std::this_thread::get_id());
        return state_;
    }
    // Holds a single callback; a second registration replaces the first.
    void onChange(std::function<void()> changed) override { changed_ = std::move(changed); }
    // The state is written under the lock, and the callback runs after the lock is released, on
    // the caller's thread. If the callback read state() while the lock was still held, it would
    // lock the same non-recursive mutex twice.
    void set(State state) {
        {
            const std::lock_guard lock(record_.mutex);
            state_ = std::move(state);
        }
        if (changed_) changed_();
    }

protected:
    // Prefixes each recorded call, for example "filter.enable".
    std::string name_;
    Record& record_;

private:
    State state_;
    std::function<void()> changed_;
};

// refreshState and activate only record the call; they never change the state.
class FakeExtension final : public Fake<ExtensionControl, Ext> {
public:
    using Fake::Fake;
    void refreshState() override { record_.add(name_ + ".refreshState"); }
    void activate() override { record_.add(name_ + ".activate"); }
};

class FakeConfiguration final : public Fake<ConfigurationControl, Conf> {
public:
    using Fake::Fake;
    void enable() override { record_.add(name_ + ".enable"); }
};

class NetworkMonitorTab : public ::testing::Test {
protected:
    NetworkMonitorTab() : scoped(loop) { qtApp(); }

    // Any id other than kFilterExtensionID is recorded and stored as the proxy extension.
    NetworkManagerFactory factory(bool managed) {
        NetworkManagerFactory out;
        out.extension = [this](const std::string& id) -> std::unique_ptr<ExtensionControl> {
            const std::string name = id == kFilterExtensionID ? "extension" : "proxyExtension";
            record.add("make " + name + " " + id);
            auto made = std::make_unique<FakeExtension>(name, record, Ext::notInstalled());
            (id == kFilterExtensionID ? extension : proxyExtension) = made.get();
            return made;
        };
        out.filter = [this]() -> std::unique_ptr<ConfigurationControl> {
            record.add("make filter");
            auto made = std::make_unique<FakeConfiguration>("filter", record, Conf::inactive());
            filter = made.get();
            return made;
        };
        out.proxy = [this]() -> std::unique_ptr<ConfigurationControl> {
            record.add("make proxy");
            auto made = std::make_unique<FakeConfiguration>("proxy", record, Conf::inactive());
            proxy = made.get();
            return made;
        };
        // isManaged decides whether construction activates the proxy extension, as the first test
        // checks.
        out.isManaged = [managed] { return managed; };
        return out;
    }
    // The controller gets the panel's size, and the panel is then placed at the origin with the
    // same size.
    std::unique_ptr<NetworkMonitorTabController> make(bool managed = false) {
        auto tab =
            std::make_unique<NetworkMonitorTabController>(QRect(0, 0, kPanel.width, kPanel.height), factory(managed));
        tab->panel->setGeometry(0, 0, kPanel.width, kPanel.height);
        return tab;
    }
    // Each set fires that manager's callback at once. settle then lets the redraws run that those
    // callbacks queued on the main loop.
    void set(Ext e, Conf f, Ext pe, Conf p) {
        extension->set(std::move(e));
        filter->set(std::move(f));
        proxyExtension->set(std::move(pe));
        proxy->set(std::move(p));
        settle();
    }
    // The loop runs first so that posted work reaches the widgets, and then Qt processes the
    // events this produces.
    void settle() {
        loop.runFor(0ms);
        QApplication::processEvents();
    }

    // Declared before scoped, which needs the loop when it is built.
    platform::RunLoop loop{platform::RunLoop::Clock::virtualTime};
    platform::ScopedMainRunLoop scoped;
    Record record;
    // These point into objects that the controller owns, so they are valid only while the tab that
    // made them lives.
    FakeExtension* extension = nullptr;
    FakeConfiguration* filter = nullptr;
    FakeExtension* proxyExtension = nullptr;
    FakeConfiguration* proxy = nullptr;
};

TEST_F(NetworkMonitorTab, ConstructionActivatesTheProxyExtensionOnlyWithoutManagementThenPollsBothExtensions) {
    // The order in which the factory is expected to be called.
    const std::string madeAll[] = {"make extension dev.tervix.setup.flowmonitor", "make filter",
                                   "make proxyExtension dev.tervix.setup.proxymonitor", "make proxy"};
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "managed" : "unmanaged");
        auto tab = make(managed);
        Calls expected(std::begin(madeAll), std::end(madeAll));
        // Construction refreshes both extensions once. An unmanaged tab also activates the proxy
        // extension.
        expected.insert(expected.end(), {"extension.refreshState", "proxyExtension.refreshState"});
        if (!managed) expected.push_back("proxyExtension.activate");
        EXPECT_EQ(record.take(), expected);

        // The poll period is exactly 5s: nothing at 4999ms and one poll at 5000ms. The next 10s
        // gives two more.
        loop.runFor(4999ms);
        EXPECT_EQ(record.take(), Calls{});
        loop.runFor(1ms);
        EXPECT_EQ(record.take(), (Calls{"extension.refreshState", "proxyExtension.refreshState"}));
        loop.runFor(10s);
        EXPECT_EQ(record.take(), (Calls{"extension.refreshState", "proxyExtension.refreshState",
                                        "extension.refreshState", "proxyExtension.refreshState"}));
        // Destroying the controller must also stop its timer.
        tab.reset();
        loop.runFor(10s);
        EXPECT_EQ(record.take(), Calls{}) << "the timer ends with the controller";
    }
}

// Each button calls what its title says, read at the moment of the press; a disabled one and
// "Interception On" call nothing.
TEST_F(NetworkMonitorTab, ButtonsCallTheirManagers) {
    // A managed tab, so that construction adds no activate. The take discards the construction
    // calls.
    auto tab = make(true);
    (void)record.take();
    struct Case {
        Ext extension;
        Conf filter;
        Ext proxyExtension;
        Conf proxy;
        Calls primary;
        Calls interception;
    };
    // Each case sets the four states and lists the call expected from each button. Extensions in
    // error still activate and filters in error still enable. Active, installing and saving call
    // nothing.
    const std::vector<Case> cases{
        {Ext::notInstalled(),
         Conf::inactive(),
         Ext::notInstalled(),
         Conf::inactive(),
         {"extension.activate"},
         {"proxyExtension.activate"}},
        {Ext::error("x"),
         Conf::error("y"),
         Ext::error("z"),
         Conf::inactive(),
         {"extension.activate"},
         {"proxyExtension.activate"}},
        {Ext::installed(), Conf::inactive(), Ext::installed(), Conf::inactive(), {"filter.enable"}, {"proxy.enable"}},
        {Ext::installed(), Conf::error("y"), Ext::installed(), Conf::error("z"), {"filter.enable"}, {"proxy.enable"}},
        {Ext::installed(), Conf::active(), Ext::installed(), Conf::active(), {}, {}},
        {Ext::installing(), Conf::inactive(), Ext::installing(), Conf::inactive(), {}, {}},
        {Ext::installed(), Conf::saving(), Ext::installed(), Conf::saving(), {}, {}},
    };
    for (const auto& c : cases) {
        set(c.extension, c.filter, c.proxyExtension, c.proxy);
        // The trace names the case by the titles the buttons show.
        SCOPED_TRACE(tab->view->primaryButton()->text().toStdString() + " / " +
                     tab->view->proxyButton()->text().toStdString());
        tab->view->primaryButton()->click();
        EXPECT_EQ(record.take(), c.primary);
        tab->view->proxyButton()->click();
        EXPECT_EQ(record.take(), c.interception);
    }
}

TEST_F(NetworkMonitorTab, ReturnPressesThePrimaryButtonOnlyWhileShownAndEnabled) {
    QWidget window;
    window.resize(kWindowWidth, kWindowHeight);
    auto tab = make(true);
    // The panel is parented to the window so that Return sent to the window can reach it. It
    // starts hidden, so the first press does nothing.
    tab->panel->setParent(&window);
    window.show();
    QApplication::setActiveWindow(&window);
    (void)record.take();
    // Sends ShortcutOverride and then KeyPress straight to the window, which is the order in which
    // Qt offers a key to shortcuts.
    auto pressReturn = [&] {
        QKeyEvent press(QEvent::ShortcutOverride, Qt::Key_Return, Qt::NoModifier);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        QApplication::sendEvent(&window, &key);
        QApplication::processEvents();
    };

    pressReturn();
    EXPECT_EQ(record.take(), Calls{}) << "panel hidden";
    tab->panel->show();
    pressReturn();
    EXPECT_EQ(record.take(), Calls{"extension.activate"});
    set(Ext::installing(), Conf::inactive(), Ext::notInstalled(), Conf::inactive());
    pressReturn();
    EXPECT_EQ(record.take(), Calls{}) << "button disabled";
    set(Ext::installed(), Conf::inactive(), Ext::notInstalled(), Conf::inactive());
    pressReturn();
    EXPECT_EQ(record.take(), Calls{"filter.enable"});

    // Another tab of the window that also answers Return (as the Catalog tab does) takes it
    // only while it is the one shown; the two never make the key ambiguous.
    QWidget other(&window);
    int otherPresses = 0;
    // Owned by other through Qt parenting. WindowShortcut lets it compete with the tab's shortcut
    // for Return in the same window.
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Return), &other, nullptr, nullptr, Qt::WindowShortcut);
    QObject::connect(shortcut, &QShortcut::activated, &other, [&] { ++otherPresses; });
    // Hidden, its shortcut does not compete, so the tab still takes Return.
    other.hide();
    pressReturn();
    EXPECT_EQ(record.take(), Calls{"filter.enable"});
    // The roles are swapped: only other's shortcut fires, exactly once, and the tab calls nothing.
    tab->panel->hide();
    other.show();
    pressReturn();
    EXPECT_EQ(record.take(), Calls{});
    EXPECT_EQ(otherPresses, 1);
    // Detaches the panel from the window before the locals are destroyed.
    tab->panel->setParent(nullptr);
}

// A manager that sets its state on another thread still reaches the view through the main
// loop: nothing is drawn until the loop turns, and every state is read on the main thread.
TEST_F(NetworkMonitorTab, StateChangesFromAnyThreadAreDrawnOnTheMainLoop) {
    auto tab = make(true);
    const auto mainThread = std::this_thread::get_id();
    // join makes the change complete before the check, so the callback has already run on the
    // other thread.
    std::thread([&] { extension->set(Ext::installed()); }).join();
    // The title is unchanged, so the callback did not draw directly.
    EXPECT_EQ(tab->view->primaryButton()->text(), "Install System Extension");
    settle();
    EXPECT_EQ(tab->view->primaryButton()->text(), "Enable Filter");
    // readers is shared with the fakes, so it is read under their mutex.
    const std::lock_guard lock(record.mutex);
    for (const auto& reader : record.readers)
        EXPECT_EQ(reader, mainThread);
}

// One screenshot case: the four states and what the panel must show for them.
struct Shot {
    const char* name;
    Ext extension;
    Conf filter;
    Ext proxyExtension;
    Conf proxy;
    QStringList values;  // the four status values
    std::vector<QColor> colours;
    QString hint;
    QString primary;
    bool primaryEnabled;
    QString interception;
    bool interceptionEnabled;
};

// The system's long error texts wrap beside their labels, breaking inside a bundle id when they
// must, and the hint keeps two lines that end in an ellipsis: nothing is cut at the window's edge.
TEST_F(NetworkMonitorTab, LongErrorsWrapWithinThePanel) {
    // A long text that holds a bundle-like id with no spaces, so wrapping must break inside the
    // id.
    const std::string refused =
        "The operation couldn't be completed. (OSSystemExtensionErrorDomain error 8.) Extension "
        "\"dev.tervix.setup.flowmonitor.extension-with-a-long-suffix\" was refused by the system policy; ask your "
        "administrator to allow team ID ABCDE12345 in the configuration profile and try again.";
    auto tab = make(true);
    tab->panel->show();
    set(Ext::error(refused), Conf::error("Filter configuration could not be saved: permission denied"),
        Ext::error("Activation of dev.tervix.setup.proxy-extension.network-extension-provider was refused"),
        Conf::inactive());
    (void)screenshot(*tab->panel, "network-long-errors");
    // Checks that nothing in the panel extends past its width.
    expectWithinWidth(*tab->panel);
    auto* hint = dynamic_cast<tabkit::WrappedLabel*>(tab->view->hintLabel());
    ASSERT_TRUE(hint);
    // The label keeps the full hint text even though only two lines are shown.
    EXPECT_EQ(hint->text(), QString::fromStdString("System extension error: " + refused));
    ASSERT_EQ(hint->shownLines().size(), 2);
    EXPECT_TRUE(hint->shownLines().back().endsWith(QString::fromUtf8("\u2026")))
        << hint->shownLines().back().toStdString();
    // Only the extension's error mentions "flowmonitor", so the text should appear in exactly one
    // value, the one that starts with the isolated error.
    for (QLabel* value : tab->view->statusCard()->findChildren<QLabel*>("statusValue"))
        EXPECT_EQ(value->text().contains("flowmonitor"),
                  value->text().startsWith(QString::fromUtf8("Error: \u2068The operation")));
}

TEST_F(NetworkMonitorTab, ScreenshotsShowTheStatesTextsAndDots) {
    const QColor green = tabkit::hueColour(Hue::green);
    const QColor orange = tabkit::hueColour(Hue::orange);
    const QColor red = tabkit::hueColour(Hue::red);
    // Grey states are expected in the secondary text colour.
    const QColor muted = tabkit::secondaryText();
    const QString log = QString::fromUtf8("log stream --level info --predicate '\u2026'");
    // Cases for all active, a markup-like extension error and installing. Each lists values and
    // dot colours in row order.
    const std::vector<Shot> shots{
        {"network-all-active",
         Ext::installed(),
         Conf::active(),
         Ext::installed(),
         Conf::active(),
         {"Installed", "On", "On", log},
         {green, green, green, muted},
         "Streaming flow events to subsystem dev.tervix.setup.flowmonitor",
         "Filter Active",
         false,
         "Interception On",
         true},
        {"network-extension-error",
         Ext::error("<b>Rejected</b> by the system"),
         Conf::inactive(),
         Ext::installed(),
         Conf::error("<i>save failed</i>"),
         {"Error: \u2068<b>Rejected</b> by the system\u2069", "Off", "Ext installed", log},
         {red, muted, muted, muted},
         "System extension error: <b>Rejected</b> by the system",
         "Install System Extension",
         true,
         "Enable Interception",
         true},
        {"network-installing",
         Ext::installing(),
         Conf::inactive(),
         Ext::installing(),
         Conf::inactive(),
         {QString::fromUtf8("Installing\u2026"), "Off", QString::fromUtf8("Installing\u2026"), log},
         {orange, muted, muted, muted},
         QString::fromUtf8("Approve in System Settings \u2192 General \u2192 Login Items & Extensions"),
         "Install System Extension",
         false,
         "Install Interceptor",
         false},
    };
    auto tab = make(true);
    tab->panel->show();
    for (const auto& shot : shots) {
        SCOPED_TRACE(shot.name);
        set(shot.extension, shot.filter, shot.proxyExtension, shot.proxy);
        // Saves the image under the case name; the dots are then checked against it.
        const QImage image = screenshot(*tab->panel, shot.name);
        const QStringList texts = shownTexts(*tab->panel);
        QStringList values;
        // findChildren returns the four value labels in row order, which the expected list
        // follows.
        for (QLabel* value : tab->view->statusCard()->findChildren<QLabel*>("statusValue"))
            values << value->text();
        EXPECT_EQ(values, shot.values);
        const auto dots = dotsIn(*tab->view->statusCard());
        ASSERT_EQ(dots.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dots[static_cast<size_t>(i)]->colour(), shot.colours[static_cast<size_t>(i)]) << i;
            expectDotDrawn(*tab->panel, image, *dots[static_cast<size_t>(i)]);
        }
        for (const char* label : {"System extension", "Content filter", "AI interception (beta)", "Live event log"})
            EXPECT_TRUE(texts.contains(label)) << label;
        EXPECT_EQ(tab->view->hintLabel()->text(), shot.hint);
        EXPECT_FALSE(tab->view->hintLabel()->toolTip().contains("<b>")) << "the tool tip shows markup as written";
        // An empty hint hides the label.
        EXPECT_EQ(tab->view->hintLabel()->isVisibleTo(tab->panel), !shot.hint.isEmpty());
        EXPECT_EQ(tab->view->primaryButton()->text(), shot.primary);
        EXPECT_EQ(tab->view->primaryButton()->isEnabled(), shot.primaryEnabled);
        EXPECT_EQ(tab->view->proxyButton()->text(), shot.interception);
        EXPECT_EQ(tab->view->proxyButton()->isEnabled(), shot.interceptionEnabled);
    }

    // Heading first, then each check or cross mark before its line.
    QStringList invariants = shownTexts(*tab->view->invariantsCard());
    const QStringList expected{
        "What Tervix sees / does not see",
        QString::fromUtf8("\u2713"),
        "Hostnames (from TLS SNI, already plaintext)",
        QString::fromUtf8("\u2713"),
        "Originating process name + bundle id",
        QString::fromUtf8("\u2713"),
        "Destination IP + port + timestamp",
        QString::fromUtf8("\u2717"),
        QString::fromUtf8("URLs / request / response bodies \u2014 never decrypted"),
        QString::fromUtf8("\u2717"),
        QString::fromUtf8("TLS interception \u2014 no certificates installed"),
        QString::fromUtf8("\u2717"),
        QString::fromUtf8("Personal browsing \u2014 admin defines scope via config profile"),
    };
    EXPECT_EQ(invariants, expected);
    // The header texts are shown in the panel, outside the two cards.
    const QStringList header = shownTexts(*tab->panel);
    EXPECT_TRUE(header.contains("Network Monitor"));
    EXPECT_TRUE(header.contains("See which apps on this Mac talk to AI services."));
}

}  // namespace
}  // namespace network_monitor_tab_test
}  // namespace tervix::app
