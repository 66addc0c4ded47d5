#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QThread>
#include <QTimer>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Qt/UiProbe.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/TempDir.h"
#include "tests/support/UiProbeClient.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform::qt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr uid_t kStranger = 65534;

// A connection to the probe at `path`; invalid when refused.
UniqueFd connectTo(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return {};
    return socket;
}

// Everything the probe answers on one connection to `path` after `bytes` and the end of the
// client's side; the probe closes once it has answered.
std::string converse(const std::string& path, const std::string& bytes) {
    const UniqueFd socket = connectTo(path);
    if (!socket) return "refused";
    (void)::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(socket.get(), SHUT_WR);
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd ready{socket.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return text + "<silent>";
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) return text;
        text.append(buffer.data(), static_cast<size_t>(n));
    }
}

// A window with a two-tab strip stand-in and one panel of labels and buttons, offscreen.
class UiProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        application_ = std::make_unique<QApplication>(argc_, argv_);
        window_ = std::make_unique<QWidget>();
        window_->resize(300, 200);
        panel_ = new QWidget(window_.get());
        panel_->setGeometry(20, 40, 260, 150);
        auto add = [this](QWidget* widget, QRect frame) {
            widget->setParent(panel_);
            widget->setGeometry(frame);
            return widget;
        };
        // Made out of reading order, so the reply's order is the probe's doing.
        add(new QPushButton("Go"), {10, 60, 60, 20});
        add(new QLabel("Title"), {10, 10, 100, 20});
        add(new QLabel("Right"), {150, 10, 100, 20});
        add(new QLineEdit("typed"), {10, 35, 100, 20});
        add(new QLabel(""), {120, 35, 10, 10});
        add(new QPushButton("Twin"), {80, 60, 60, 20});
        add(new QPushButton("Twin"), {150, 60, 60, 20});
        add(new QPushButton("Off"), {10, 90, 60, 20})->setEnabled(false);
        add(new QLabel("Secret"), {10, 120, 60, 20})->hide();
        QObject::connect(panel_->findChild<QPushButton*>(), &QPushButton::clicked, [this] { ++goClicks_; });
        auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Return), panel_, nullptr, nullptr, Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, [this] { ++returns_; });
        window_->show();
        window_->activateWindow();
        ASSERT_TRUE(pumpUntil([this] { return QApplication::activeWindow() == window_.get(); }));

        std::string error;
        probe_ = UiProbe::listen(socketPath(), target(), error);
        ASSERT_TRUE(probe_) << error;
    }

    void TearDown() override {
        probe_.reset();
        window_.reset();
        application_.reset();
    }

    UiProbe::Target target() {
        UiProbe::Target target;
        target.window = [this] { return window_.get(); };
        target.shownPanel = [this] { return selected_ == 0 ? panel_ : nullptr; };
        target.tabTitles = [] { return std::vector<std::string>{"One", "Two"}; };
        target.selectedTab = [this] { return selected_; };
        target.selectTab = [this](int index) { selected_ = index; };
        return target;
    }

    [[nodiscard]] std::string socketPath() const { return dir_ / "probe.sock"; }

    // Runs `work` on another thread while this one serves the probe, as the application's
    // main thread would. Every work given here ends by its own deadline (the client's 30 s, the
    // raw conversation's 10 s a read), so the wait for its result is bounded too; serving stops
    // after that and fails the test.
    template <typename Work>
    auto serving(Work work) {
        auto done = std::async(std::launch::async, work);
        if (!pumpUntil([&] { return done.wait_for(0s) == std::future_status::ready; }))
            ADD_FAILURE() << "the probe's work did not end within its deadline";
        return done.get();
    }

    // Serves events until `done` holds; false when it did not within 40 s.
    static bool pumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 40s;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(2);
        }
        return true;
    }

    // One request through the test client.
    json ask(const std::string& request) {
        return serving([&] { return client_.request(request).value_or(json("no reply")); });
    }

    testing::TempDir dir_;
    int argc_ = 1;
    char name_[8] = "tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> application_;
    std::unique_ptr<QWidget> window_;
    QWidget* panel_ = nullptr;
    int selected_ = 0;
    int goClicks_ = 0;
    int returns_ = 0;
    std::unique_ptr<UiProbe> probe_;
    testing::UiProbeClient client_{dir_ / "probe.sock"};
};

TEST_F(UiProbeTest, ReadsTabsAndThePanelsTextsInReadingOrder) {
    EXPECT_EQ(ask("ping"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(ask("tabs"), json::parse(R"({"ok":true,"tabs":["One","Two"],"selected":"One"})"));

    const json texts = ask("texts");
    ASSERT_EQ(texts["ok"], true) << texts;
    std::vector<std::string> shown;
    for (const auto& entry : texts["texts"])
        shown.push_back(entry["kind"].get<std::string>() + ":" + entry["text"].get<std::string>());
    // The empty label and the hidden one are left out; the disabled button is kept.
    EXPECT_EQ(shown, (std::vector<std::string>{"label:Title", "label:Right", "field:typed", "button:Go", "button:Twin",
                                               "button:Twin", "button:Off"}));
    EXPECT_EQ(texts["texts"][3], json::parse(R"({"kind":"button","text":"Go","x":10,"y":60,"width":60,"height":20,
                                                 "enabled":true})"));
    EXPECT_EQ(texts["texts"][6]["enabled"], false);

    EXPECT_EQ(ask("select Two"), json::parse(R"({"ok":true,"selected":"Two"})"));
    EXPECT_EQ(selected_, 1);
    EXPECT_EQ(ask("texts"), json::parse(R"({"ok":false,"error":"no panel shown"})"));
}

TEST_F(UiProbeTest, ClicksPressesReturnAndGrabsTheWindow) {
    EXPECT_EQ(ask("click Go"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(goClicks_, 1);

    EXPECT_EQ(ask("key Return"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(returns_, 1) << "the window's Return shortcut did not fire";

    const std::string png = dir_ / "window.png";
    EXPECT_EQ(ask("grab " + png), json::parse(R"({"ok":true})"));
    const QImage image(QString::fromStdString(png));
    EXPECT_EQ(image.size(), QSize(300, 200));

    EXPECT_EQ(ask("visible"), json::parse(R"({"ok":true,"visible":true})"));
    EXPECT_EQ(ask("close"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(ask("visible"), json::parse(R"({"ok":true,"visible":false})"));
}

TEST_F(UiProbeTest, RequestsItCannotServeGetAnErrorReply) {
    struct Case {
        std::string request;
        std::string error;
    } cases[] = {
        {"select Three", "no tab titled Three"},
        {"click Twin", "2 visible enabled buttons titled Twin"},
        {"click Off", "0 visible enabled buttons titled Off"},
        {"click Secret", "0 visible enabled buttons titled Secret"},
        {"click go", "0 visible enabled buttons titled go"},
        {"key Escape", "unknown key: Escape"},
        {"grab window.png", "not an absolute path: window.png"},
        {"grab " + dir_ / "missing/window.png", "cannot save " + dir_ / "missing/window.png"},
        {"press Go", "unknown command: press Go"},
        {"", "unknown command: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ask(c.request), (json{{"ok", false}, {"error", c.error}})) << c.request;
    EXPECT_EQ(goClicks_, 0);

    // Requests sent together are answered in order, a carriage return before the line feed
    // is dropped, and an overlong request ends the connection after its error.
    const std::string replies = serving(
        [&] { return converse(socketPath(), "tabs\r\nselect Two\n" + std::string(20000, 'x') + "\nselect One\n"); });
    EXPECT_EQ(testing::lines(replies), (std::vector<std::string>{R"({"ok":true,"selected":"One","tabs":["One","Two"]})",
                                                                 R"({"ok":true,"selected":"Two"})",
                                                                 R"({"error":"request too long","ok":false})"}));
    EXPECT_EQ(selected_, 1);
}

// A click whose dialog runs its own event loop until another client presses the dialog's
// button: the clicking client's next request is answered after its click, and a client that
// closes meanwhile is let go once the click returns, the window serving on.
TEST_F(UiProbeTest, AClickThatOpensADialogKeepsItsClientUntilTheDialogEnds) {
    auto* ask = new QPushButton("Ask", panel_);
    ask->setGeometry(80, 90, 60, 20);
    ask->show();
    std::atomic<int> dialogs = 0;
    QObject::connect(ask, &QPushButton::clicked, [&] {
        QDialog dialog(window_.get());
        auto* done = new QPushButton("Done", &dialog);
        QObject::connect(done, &QPushButton::clicked, &dialog, &QDialog::accept);
        QTimer::singleShot(0, &dialog, [&] { ++dialogs; });  // runs once the dialog's loop does
        // A dialog nobody closes would hold this thread past every deadline of the test's own.
        QTimer::singleShot(60s, &dialog, &QDialog::reject);
        dialog.exec();
    });
    const auto dialogOpen = [&](int count) { return testing::waitFor([&] { return dialogs == count; }, 30s); };
    const auto lineOf = [](const std::string& reply, size_t index) {
        const auto lines = testing::lines(reply);
        return index < lines.size() ? lines[index] : "<none>";
    };
    const std::string tabs = R"({"ok":true,"selected":"One","tabs":["One","Two"]})";

    serving([&] {
        const UniqueFd clicker = connectTo(socketPath());
        (void)::send(clicker.get(), "click Ask\n", 10, MSG_NOSIGNAL);
        ASSERT_TRUE(dialogOpen(1));
        (void)::send(clicker.get(), "tabs\n", 5, MSG_NOSIGNAL);
        EXPECT_EQ(client_.request("click Done"), json::parse(R"({"ok":true})"));
        std::string replies;
        while (testing::lines(replies).size() < 2) {
            const std::string more = testing::receiveSome(clicker.get(), 4096);
            if (more.empty()) break;
            replies += more;
        }
        EXPECT_EQ(lineOf(replies, 0), R"({"ok":true})") << replies;
        EXPECT_EQ(lineOf(replies, 1), tabs) << replies;
    });

    serving([&] {
        UniqueFd closer = connectTo(socketPath());
        (void)::send(closer.get(), "click Ask\n", 10, MSG_NOSIGNAL);
        ASSERT_TRUE(dialogOpen(2));
        closer = UniqueFd();
        EXPECT_EQ(client_.request("click Done"), json::parse(R"({"ok":true})"));
        EXPECT_EQ(client_.request("tabs"), json::parse(tabs));
    });
    EXPECT_EQ(serving([&] { return converse(socketPath(), "tabs\n"); }), tabs + "\n");
}

TEST_F(UiProbeTest, TheSocketIsThisUsersAloneAndGoesWithTheProbe) {
    struct stat status {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // A second probe on a path in use is refused, not swapped in.
    std::string error;
    EXPECT_EQ(UiProbe::listen(socketPath(), target(), error), nullptr);
    EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;

    probe_.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socketPath())));
}

TEST_F(UiProbeTest, OnlyWhenTheVariableNamesASocket) {
    testing::Sandbox sandbox;
    EXPECT_EQ(UiProbe::fromEnvironment(target()), nullptr);
    const std::string path = dir_ / "env.sock";
    sandbox.env.set(std::string(kUiProbeVariable), path);
    const auto probe = UiProbe::fromEnvironment(target());
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(serving([&] { return converse(path, "tabs\n"); }), R"({"ok":true,"selected":"One","tabs":["One","Two"]})"
                                                                 "\n");
}

// Even with the socket opened up, another user's process is closed on without an answer.
TEST_F(UiProbeTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another uid";
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(socketPath().c_str(), 0666);
    // Exit 0: connected and closed on without a reply; 1: answered; 2: could not connect.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
            ::setresuid(kStranger, kStranger, kStranger) != 0)
            ::_exit(3);
        const std::string reply = converse(socketPath(), "click Go\n");
        ::_exit(reply == "refused" ? 2 : reply.empty() ? 0 : 1);
    }
    int status = -1;
    if (!pumpUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }))
        status = testing::reapWithin(child, 0ms).value_or(-1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(goClicks_, 0);
    EXPECT_EQ(ask("tabs")["ok"], true);
}

}  // namespace
}  // namespace tervix::platform::qt
