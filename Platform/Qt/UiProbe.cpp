/*
 * Serves newline-ended text requests over a Unix stream socket and answers each one with one line
 * of JSON carrying "ok". Through it, a process of the same user can list and select tabs, read the
 * shown panel's texts, click a button by title, send Return, save the window as PNG, check
 * visibility or close the window. listen makes the owner-only socket and its acceptor notifier,
 * and each accepted peer becomes a Client in clients_, keyed by its descriptor, with its own read
 * and write notifiers. readFrom buffers bytes and splits them into lines for answer, writeTo sends
 * the queued replies, and drop removes a client, deferring this while one of its requests is being
 * answered.
 */
#include "Platform/Qt/UiProbe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "Platform/Env/Environment.h"
#include "Platform/Log/Log.h"
#include "Platform/Qt/QtText.h"

namespace tervix::platform::qt {

namespace {

using nlohmann::json;

// A request is one short line; anything longer is not one of ours.
constexpr size_t kMaxRequest = 16 * 1024;

std::string errorText(int error) {
    return std::strerror(error);
}

std::string utf8(const QString& text) {
    return text.toStdString();
}

// Compact output; invalid UTF-8 in a text is replaced rather than making dump throw.
std::string dump(const json& reply) {
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string failure(const std::string& error) {
    return dump(json{{"ok", false}, {"error", error}});
}

// Sets "ok" to true over any value the reply already has.
std::string success(json reply = json::object()) {
    reply["ok"] = true;
    return dump(reply);
}

// The text a widget shows and what kind of widget shows it; nothing for widgets that carry
// no text of their own (containers, pictures, empty labels).
std::optional<std::pair<std::string, QString>> shownText(const QWidget& widget) {
    // Buttons are checked first, and labels count only when they have text; an empty button, field
    // or choice still counts, with empty text.
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return {{"button", button->text()}};
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        if (label->text().isEmpty()) return std::nullopt;
        return {{"label", label->text()}};
    }
    if (const auto* field = qobject_cast<const QLineEdit*>(&widget)) return {{"field", field->text()}};
    if (const auto* text = qobject_cast<const QPlainTextEdit*>(&widget)) return {{"text", text->toPlainText()}};
    if (const auto* text = qobject_cast<const QTextEdit*>(&widget)) return {{"text", text->toPlainText()}};
    if (const auto* choice = qobject_cast<const QComboBox*>(&widget)) return {{"choice", choice->currentText()}};
    return std::nullopt;
}

json textsOf(QWidget& panel) {
    struct Shown {
        QPoint at;
        json entry;
    };
    std::vector<Shown> shown;
    for (QWidget* widget : panel.findChildren<QWidget*>()) {
        // findChildren reaches nested widgets too; those hidden within the panel are skipped, even
        // when the panel itself is not shown.
        if (!widget->isVisibleTo(&panel)) continue;
        const auto text = shownText(*widget);
        if (!text) continue;
        const QPoint at = widget->mapTo(&panel, QPoint(0, 0));
        shown.push_back({at,
                         {{"kind", text->first},
                          {"text", utf8(text->second)},
                          {"x", at.x()},
                          {"y", at.y()},
                          {"width", widget->width()},
                          {"height", widget->height()},
                          {"enabled", widget->isEnabled()}}});
    }
    // Reading order: top to bottom, then left to right.
    std::stable_sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) {
        // Example: entries at (10, 5) and (0, 20) come out in that order; equal positions keep
        // findChildren's order, as the sort is stable.
        return a.at.y() != b.at.y() ? a.at.y() < b.at.y() : a.at.x() < b.at.x();
    });
    json texts = json::array();
    for (Shown& item : shown)
        texts.push_back(std::move(item.entry));
    return texts;
}

}  // namespace

struct UiProbe::Client {
    UniqueFd fd;
    // Both notifiers watch the same descriptor; the writer is enabled only while output waits,
    // since a writable socket would otherwise fire it again and again.
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
    // Received bytes not yet ended by a newline.
    std::string input;
    // Replies waiting to be sent, each ending in a newline.
    std::string output;
    // The peer has ended its side, or sent more than a request: close once the output is sent.
    bool closing = false;
    // One of its requests is being answered. A click can run a dialog's own event loop, in which
    // this client's further requests wait, so its replies keep their order, and its drop waits,
    // so the answer's return finds it still there.
    bool answering = false;
    // Set by drop while the client is answering; readFrom then drops it for good once that answer
    // returns.
    bool dropped = false;
};

std::unique_ptr<UiProbe> UiProbe::fromEnvironment(Target target) {
    const auto path = environment().get(kUiProbeVariable);
    // No variable, or an empty one, means no probe and no log line.
    if (!path || path->empty()) return nullptr;
    std::string error;
    auto probe = listen(*path, std::move(target), error);
    const Logger log("dev.tervix.setup", "ui-probe");
    if (probe)
        log.notice("UI probe serving %{public}s", *path);
    else
        log.error("UI probe unavailable: %{public}s", error);
    return probe;
}

std::unique_ptr<UiProbe> UiProbe::listen(const std::string& path, Target target, std::string& error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The NUL must fit too: a path exactly the size of sun_path is refused.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        error = "socket path is empty or too long: " + path;
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // The mode set on the unbound socket is the one bind gives the path, so the path is never
    // open to others, whatever the umask.
    if (!socket || ::fchmod(socket.get(), 0600) != 0) {
        error = "cannot make the socket: " + errorText(errno);
        return nullptr;
    }
    // bind fails when anything already exists at the path, and the error says so.
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = "cannot bind " + path + ": " + errorText(errno);
        return nullptr;
    }
    struct stat status {};
    // Any group or other permission bit on the bound path is refused too, and the path is then
    // removed; the inode kept below lets the destructor tell its own socket from a file put there
    // since.
    if (::lstat(path.c_str(), &status) != 0 || (status.st_mode & 077) != 0 || ::listen(socket.get(), 8) != 0) {
        error = "cannot listen on " + path + ": " + errorText(errno);
        ::unlink(path.c_str());
        return nullptr;
    }
    std::unique_ptr<UiProbe> probe(new UiProbe(path, std::move(socket), std::move(target)));
    probe->inode_ = status.st_ino;
    return probe;
}

UiProbe::UiProbe(std::string path, UniqueFd socket, Target target)
    : path_(std::move(path)),
      socket_(std::move(socket)),
      target_(std::move(target)),
      acceptor_(std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read)) {
    QObject::connect(acceptor_.get(), &QSocketNotifier::activated, [this] { acceptClients(); });
}

UiProbe::~UiProbe() {
    acceptor_.reset();
    clients_.clear();
    // Remove the path only while it is still the socket this probe made.
    struct stat status {};
    if (::lstat(path_.c_str(), &status) == 0 && status.st_ino == inode_) ::unlink(path_.c_str());
}

void UiProbe::acceptClients() {
    for (;;) {
        // Non-blocking: the loop takes every pending connection and returns once accept4 fails, as
        // it does when none is left.
        UniqueFd fd(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) return;
        // Only this user's own processes may read the window or press its buttons.
        ucred peer{};
        socklen_t size = sizeof(peer);
        // A peer of another user is skipped, and its descriptor closes as fd leaves scope.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) continue;
        // The descriptor number keys the client in clients_ and is captured by its notifiers'
        // handlers, which look it up again each time, so a dropped client is simply not found.
        const int key = fd.get();
        auto client = std::make_unique<Client>();
        client->fd = std::move(fd);
        client->reader = std::make_unique<QSocketNotifier>(key, QSocketNotifier::Read);
        client->writer = std::make_unique<QSocketNotifier>(key, QSocketNotifier::Write);
        client->writer->setEnabled(false);
        QObject::connect(client->reader.get(), &QSocketNotifier::activated, [this, key] { readFrom(key); });
        QObject::connect(client->writer.get(), &QSocketNotifier::activated, [this, key] { writeTo(key); });
        clients_[key] = std::move(client);
    }
}

void UiProbe::readFrom(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    Client& client = *found->second;
    std::array<char, 4096> buffer{};
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // EINTR and EAGAIN leave everything as it is; other errors and end of stream mark the client
    // as closing.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        client.closing = true;
        client.reader->setEnabled(false);
    } else {
        client.input.append(buffer.data(), static_cast<size_t>(n));
    }
    // While one of its requests is answered in a nested event loop, new bytes only queue up; the
    // loop below picks them up when that answer returns.
    if (client.answering) return;
    for (;;) {
        const size_t end = client.input.find('\n');
        // Example: 20000 bytes without a newline, or a newline at position 17000, exceed
        // kMaxRequest; the client gets one failure reply and closes once it is sent.
        if (std::min(end, client.input.size()) > kMaxRequest) {
            client.output += failure("request too long") + '\n';
            client.input.clear();
            client.closing = true;
            client.reader->setEnabled(false);
            break;
        }
        if (end == std::string::npos) break;
        std::string request = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        // A trailing CR is dropped, so CR LF line ends work like LF.
        if (request.ends_with('\r')) request.pop_back();
        client.answering = true;
        std::string reply = answer(request);
        client.answering = false;
        // The client was dropped during the answer, so its reply is discarded and the drop
        // completes now.
        if (client.dropped) {
            drop(fd);
            return;
        }
        client.output += reply + '\n';
    }
    // Sends what was queued; this also drops a closing client whose output is all sent.
    writeTo(fd);
}

void UiProbe::writeTo(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    Client& client = *found->second;
    while (!client.output.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error, which drops the client,
        // instead of raising SIGPIPE.
        const ssize_t sent = ::send(fd, client.output.data(), client.output.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) break;
        if (sent <= 0) {
            drop(fd);
            return;
        }
        client.output.erase(0, static_cast<size_t>(sent));
    }
    client.writer->setEnabled(!client.output.empty());
    if (client.output.empty() && client.closing && !client.answering) drop(fd);
}

void UiProbe::drop(int fd) {
    const auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    // A client whose request is being answered must outlive that call; it only stops watching now,
    // and readFrom finishes the drop.
    if (found->second->answering) {
        found->second->dropped = true;
        found->second->reader->setEnabled(false);
        found->second->writer->setEnabled(false);
        return;
    }
    // The notifiers may be the ones whose signal is running: they stop watching now and go
    // once control is back in the event loop, before the descriptor closes with the client.
    for (auto* notifier : {&found->second->reader, &found->second->writer}) {
        (*notifier)->setEnabled(false);
        notifier->release()->deleteLater();
    }
    clients_.erase(found);
}

std::string UiProbe::answer(std::string_view request) {
    const size_t space = request.find(' ');
    const std::string_view verb = request.substr(0, space);
    // The verb is everything before the first space and the argument all after it: "select Two
    // words" gives "select" and "Two words".
    const std::string argument(space == std::string_view::npos ? std::string_view() : request.substr(space + 1));
    QWidget* window = target_.window ? target_.window() : nullptr;
    const std::vector<std::string> titles = target_.tabTitles ? target_.tabTitles() : std::vector<std::string>();
    const auto selectedTitle = [&]() -> json {
        const int index = target_.selectedTab ? target_.selectedTab() : -1;
        // A missing callback or an index outside the titles gives null as the selected title.
        if (index < 0 || static_cast<size_t>(index) >= titles.size()) return nullptr;
        return titles[static_cast<size_t>(index)];
    };

    // ping, tabs, texts, visible and close take no argument; with one they fall through to the
    // unknown-command failure.
    if (verb == "ping" && argument.empty()) return success();
    if (verb == "tabs" && argument.empty()) return success({{"tabs", titles}, {"selected", selectedTitle()}});
    if (verb == "select") {
        // With duplicate titles the first is selected.
        const auto title = std::find(titles.begin(), titles.end(), argument);
        if (title == titles.end() || !target_.selectTab) return failure("no tab titled " + argument);
        target_.selectTab(static_cast<int>(title - titles.begin()));
        return success({{"selected", selectedTitle()}});
    }
    if (verb == "texts" && argument.empty()) {
        QWidget* panel = target_.shownPanel ? target_.shownPanel() : nullptr;
        if (!panel) return failure("no panel shown");
        return success({{"texts", textsOf(*panel)}});
    }
    // Only these need a window; visible reports false without one.
    if (!window && (verb == "click" || verb == "key" || verb == "grab" || verb == "close")) return failure("no window");
    if (verb == "click") {
        std::vector<QAbstractButton*> matches;
        for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (button->isVisibleTo(window) && button->isEnabled() && utf8(button->text()) == argument)
                matches.push_back(button);
        }
        // Exactly one visible, enabled button with that exact text is clicked; zero or two matches
        // give a failure such as "2 visible enabled buttons titled OK".
        if (matches.size() != 1)
            return failure(std::to_string(matches.size()) + " visible enabled buttons titled " + argument);
        // The click may run a dialog's own event loop and return only once it ends, which is why
        // readFrom tracks answering.
        matches.front()->click();
        return success();
    }
    if (verb == "key") {
        if (argument != "Return") return failure("unknown key: " + argument);
        // Sent, not posted: Qt then tries the window's shortcuts first, as for a typed key.
        QWidget* receiver = window->focusWidget() ? window->focusWidget() : window;
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
        QApplication::sendEvent(receiver, &press);
        QApplication::sendEvent(receiver, &release);
        return success();
    }
    if (verb == "grab") {
        if (!argument.starts_with('/')) return failure("not an absolute path: " + argument);
        // The window's current rendering is written to that absolute path as PNG.
        if (!window->grab().toImage().save(qstring(argument), "PNG")) return failure("cannot save " + argument);
        return success();
    }
    if (verb == "visible" && argument.empty()) return success({{"visible", window != nullptr && window->isVisible()}});
    if (verb == "close" && argument.empty()) {
        window->close();
        return success();
    }
    return failure("unknown command: " + std::string(request));
}

}  // namespace tervix::platform::qt
