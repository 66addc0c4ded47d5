/*
 * Keeps a single running instance per user over a Unix socket in a private runtime folder. start
 * opens and vets that folder and locks it, binds url.sock through a /proc/self/fd path, and
 * replaces a stale socket that nobody answers on. A thread then accepts one connection at a time,
 * takes one line from a peer of the same user, answers "ok\n" and posts the URL to the main run
 * loop. forwardUrl and forwardActivation connect to the same socket, send the line, end their side
 * and wait for the reply. The destructor wakes the thread through a pipe, joins it, and removes
 * the socket only when its inode still matches the one recorded.
 */
#include "Platform/UrlScheme/UrlForwarding.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Env/Environment.h"
#include "Platform/Paths/Paths.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/UrlScheme/ControlCharacters.h"

namespace tervix::platform::urlscheme {
namespace {

using std::chrono::milliseconds;

// A peer gets this long to send its URL, so a stuck one cannot hold the next for long.
constexpr milliseconds kPeerBudget{2000};
// The client's send and its wait for the reply each get up to this long.
constexpr milliseconds kClientBudget{5000};
// forwardLine reads at most this many bytes, so any longer answer counts as a refusal.
constexpr std::string_view kReply = "ok\n";

std::string errorText(int error) {
    return std::strerror(error);
}

// The socket named through the opened folder: the folder checked is the folder used, even if
// its path is swapped afterwards, and a long runtime path never meets the address size limit.
bool socketAddress(int folder, sockaddr_un& address) {
    // Example: with the folder open as fd 7 the path is "/proc/self/fd/7/url.sock". The >= test
    // leaves room for the terminating NUL, which memcpy copies too.
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + std::string(kSocketName);
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// On failure, `error` takes errno and the result is empty; callers read ENOENT or ECONNREFUSED in
// it as "nobody is listening".
UniqueFd connectTo(int folder, int& error) {
    sockaddr_un address{};
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket || !socketAddress(folder, address)) {
        error = errno;
        return {};
    }
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        error = errno;
        return {};
    }
    return socket;
}

// The deadline is fixed once, so retries after EINTR or EAGAIN share one budget. The listener's
// client sockets are nonblocking, so poll waits until send can make progress. MSG_NOSIGNAL makes a
// closed peer give an error instead of SIGPIPE.
bool sendAll(int fd, std::string_view data, milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    while (!data.empty()) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return false;
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Everything the peer sends until it ends its side; none past `limit` bytes or `budget`.
std::optional<std::string> readToEnd(int fd, size_t limit, milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline covers the whole read, however many chunks arrive.
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return std::nullopt;
        // Zero bytes means the peer has ended its side, which is what completes the message.
        if (n == 0) return text;
        text.append(buffer.data(), static_cast<size_t>(n));
        // The check comes after appending, so a limit of kMaxUrlLength + 1 admits a URL of 8192
        // bytes plus its line feed, and nothing longer.
        if (text.size() > limit) return std::nullopt;
    }
}

// Holds flock on the runtime folder, so two starting instances never both take a socket
// for stale and replace each other's.
class FolderLock {
public:
    // Blocks until any other holder releases the lock; the destructor unlocks only when this lock
    // was taken.
    explicit FolderLock(int folder) : folder_(folder) { locked_ = ::flock(folder_, LOCK_EX) == 0; }
    ~FolderLock() {
        if (locked_) ::flock(folder_, LOCK_UN);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int folder_;
    bool locked_ = false;
};

}  // namespace

bool isForwardableUrl(std::string_view url) {
    return !url.empty() && url.size() <= kMaxUrlLength && !hasControlCharacter(url);
}

// A relative XDG_RUNTIME_DIR is ignored, as applicationsFolder does for XDG_DATA_HOME.
std::string runtimeFolderPath() {
    if (auto runtime = environment().get("XDG_RUNTIME_DIR"); runtime && runtime->starts_with('/'))
        return paths::join(*runtime, "tervix-setup");
    // No runtime folder from the host: the user's home, where no other user can make the
    // folder first, never a shared temporary folder.
    return paths::join(paths::homeDirectory(), ".tervix-setup");
}

UniqueFd openRuntimeFolder(std::string& error) {
    const std::string path = runtimeFolderPath();
    const std::string parent(paths::parentOf(path));
    const std::string name(paths::fileName(path));
    // Each later step works relative to this descriptor and then to the folder's own, so the
    // checks below apply to the folder actually used.
    const UniqueFd base(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) {
        error = "cannot open " + parent + ": " + errorText(errno);
        return {};
    }
    // EEXIST is accepted: an existing folder is reused, but only after it passes the checks below.
    if (::mkdirat(base.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create " + path + ": " + errorText(errno);
        return {};
    }
    // O_NOFOLLOW: a symbolic link put in the folder's place is refused, never followed.
    UniqueFd folder(::openat(base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        error = path + " is not a plain folder: " + errorText(errno);
        return {};
    }
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) {
        error = "cannot inspect " + path + ": " + errorText(errno);
        return {};
    }
    if (status.st_uid != ::geteuid()) {
        error = path + " belongs to another user";
        return {};
    }
    // Example: mode 0750 gives 0750 & 077 = 050, which is not zero, so the folder is refused.
    if ((status.st_mode & 077) != 0) {
        error = path + " is open to other users";
        return {};
    }
    return folder;
}

// Shared by the listener object and its serving thread. The thread holds a raw pointer to it,
// which stays valid because the destructor joins the thread before the State is freed.
struct UrlListener::State {
    UniqueFd folder;
    UniqueFd socket;
    UniqueFd wakeRead;
    UniqueFd wakeWrite;
    ino_t inode = 0;
    Handler handler;
    std::function<void(RunLoop::Work)> post;
    std::thread thread;

    // Waits without a timeout. Any event on the wake pipe ends the loop. Clients are served one
    // after another, so kPeerBudget bounds how long one peer can delay the next.
    void serve() const {
        for (;;) {
            std::array<pollfd, 2> ready{{{socket.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}}};
            const int polled = ::poll(ready.data(), ready.size(), -1);
            if (polled < 0 && errno == EINTR) continue;
            if (polled < 0 || ready[1].revents != 0) return;
            if ((ready[0].revents & POLLIN) == 0) continue;
            // Nonblocking, so the helpers' poll calls, not recv or send, decide how long to wait.
            // The client is closed at the end of each loop turn.
            const UniqueFd client(::accept4(socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client) take(client.get());
        }
    }

    void take(int client) const {
        // Only this user's own processes may hand over URLs: a sign-in callback from anyone
        // else would be taken for the user's.
        ucred peer{};
        socklen_t size = sizeof(peer);
        // SO_PEERCRED gives the uid of the process that connected.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) return;
        auto text = readToEnd(client, kMaxUrlLength + 1, kPeerBudget);
        // A peer that closes without the line feed is dropped and gets no reply.
        if (!text || !text->ends_with('\n')) return;
        text->pop_back();
        // An empty line is let through as the request to come forward.
        if (!text->empty() && !isForwardableUrl(*text)) return;
        // The reply goes out before the URL is posted, so a client that never receives "ok" also
        // never has its URL handled.
        if (!sendAll(client, kReply, kPeerBudget)) return;
        // The handler runs on the main run loop, not on this thread, with its own copy of the
        // handler and the URL moved in.
        post([handler = handler, url = std::move(*text)]() mutable { handler(std::move(url)); });
    }
};

UrlListener::UrlListener(std::unique_ptr<State> state) : state_(std::move(state)) {}

UrlListener::~UrlListener() {
    const char wake = 1;
    // Any byte makes the pipe readable, which is all serve looks for.
    [[maybe_unused]] const ssize_t woken = ::write(state_->wakeWrite.get(), &wake, 1);
    if (state_->thread.joinable()) state_->thread.join();
    // Remove the socket only while it is still the one this listener made.
    struct stat status {};
    const std::string name(kSocketName);
    // A socket put in this one's place by another instance has a different inode and is left
    // alone.
    if (::fstatat(state_->folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_ino == state_->inode)
        ::unlinkat(state_->folder.get(), name.c_str(), 0);
}

UrlListener::Started UrlListener::start(Handler handler) {
    Started result;
    auto state = std::make_unique<State>();
    state->folder = openRuntimeFolder(result.error);
    if (!state->folder) return result;
    // Held until start returns, covering bind, the stale check, the replacement and listen as one
    // step against other starting instances.
    const FolderLock lock(state->folder.get());

    sockaddr_un address{};
    state->socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!state->socket || !socketAddress(state->folder.get(), address)) {
        result.error = "cannot make the URL socket: " + errorText(errno);
        return result;
    }
    const auto bindSocket = [&] {
        return ::bind(state->socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    };
    const std::string name(kSocketName);
    if (!bindSocket()) {
        if (errno != EADDRINUSE) {
            result.error = "cannot bind the URL socket: " + errorText(errno);
            return result;
        }
        int error = 0;
        // A successful connection means a live instance; the probe socket is closed right away.
        if (connectTo(state->folder.get(), error)) {
            result.status = ListenStatus::otherInstance;
            result.error = "another instance is listening";
            return result;
        }
        // Nobody answers: the socket of an instance that died without removing it.
        if (error != ECONNREFUSED || ::unlinkat(state->folder.get(), name.c_str(), 0) != 0 || !bindSocket()) {
            result.error = "cannot replace the URL socket: " + errorText(errno);
            return result;
        }
    }
    struct stat status {};
    // The inode is recorded after bind so the destructor can later recognise this socket.
    if (::listen(state->socket.get(), 16) != 0 ||
        ::fstatat(state->folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        result.error = "cannot listen on the URL socket: " + errorText(errno);
        return result;
    }
    state->inode = status.st_ino;

    std::array<int, 2> wake{};
    if (::pipe2(wake.data(), O_CLOEXEC) != 0) {
        result.error = "cannot make a pipe: " + errorText(errno);
        ::unlinkat(state->folder.get(), name.c_str(), 0);
        return result;
    }
    state->wakeRead.reset(wake[0]);
    state->wakeWrite.reset(wake[1]);
    state->handler = std::move(handler);
    state->post = RunLoop::main().poster();
    // The thread starts only after every field it reads has been set.
    state->thread = std::thread([s = state.get()] { s->serve(); });
    result.status = ListenStatus::listening;
    result.listener = std::make_unique<UrlListener>(std::move(state));
    return result;
}

namespace {

// One line to the listener: a URL, or nothing for "come forward".
ForwardResult forwardLine(std::string_view line) {
    std::string error;
    const UniqueFd folder = openRuntimeFolder(error);
    // A folder that cannot be used gives refused, not noInstance.
    if (!folder) return ForwardResult::refused;
    int connectError = 0;
    const UniqueFd socket = connectTo(folder.get(), connectError);
    if (!socket) {
        // ENOENT means no socket file, and ECONNREFUSED means a stale one; both mean no instance
        // is running.
        const bool nobody = connectError == ENOENT || connectError == ECONNREFUSED;
        return nobody ? ForwardResult::noInstance : ForwardResult::refused;
    }
    std::string message(line);
    message += '\n';
    if (!sendAll(socket.get(), message, kClientBudget)) return ForwardResult::refused;
    ::shutdown(socket.get(), SHUT_WR);
    const auto reply = readToEnd(socket.get(), kReply.size(), kClientBudget);
    // The reply must match exactly: "ok" without its line feed is a refusal.
    return reply == kReply ? ForwardResult::delivered : ForwardResult::refused;
}

}  // namespace

ForwardResult forwardUrl(std::string_view url) {
    // The same test the listener applies, so a URL it would drop is refused here without
    // connecting.
    if (!isForwardableUrl(url)) return ForwardResult::refused;
    return forwardLine(url);
}

ForwardResult forwardActivation() {
    // The empty line is the request to come forward.
    return forwardLine({});
}

}  // namespace tervix::platform::urlscheme
