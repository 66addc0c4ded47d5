#include "Platform/SystemExtensions/ActivationService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/SystemExtensions/Activation.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"

namespace tervix::platform::sysext {
namespace {

using namespace std::chrono_literals;

// A line is a request or one event; none comes near this.
constexpr size_t kMaxLine = 64 * 1024;
// A client names its request at once; a replacement question is answered by the delegate on
// the client's main thread, which may be busy for a while.
constexpr std::chrono::milliseconds kRequestTimeout = 5s;
constexpr std::chrono::milliseconds kAnswerTimeout = 60s;

const Logger& serviceLog() {
    static const Logger logger{"dev.tervix.sysextd", "activation"};
    return logger;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());  // the rest stays zero
    return address;
}

std::optional<uid_t> peerUid(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
    return peer.uid;
}

// One side of a request's connection: whole lines out, whole lines in.
class Connection {
public:
    explicit Connection(UniqueFd fd) : fd_(std::move(fd)) {}

    [[nodiscard]] int fd() const { return fd_.get(); }

    bool send(const json::Value& message) const {
        std::string data = json::dumpCompactPlain(message) + "\n";
        std::string_view left = data;
        while (!left.empty()) {
            const ssize_t n = ::send(fd_.get(), left.data(), left.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            left.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // The next line as a JSON object; nothing at the end, on an error, a time-out or too much.
    std::optional<json::Value> receive(std::optional<std::chrono::milliseconds> timeout) {
        timeval tv{};
        if (timeout) {
            tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
            tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
        }
        (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parseObject(line);
            }
            if (buffer_.size() > kMaxLine) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    UniqueFd fd_;
    std::string buffer_;  // touched by the one reading thread
};

json::Value propertiesJson(const OSSystemExtensionProperties& properties) {
    return {{"identifier", properties.bundleIdentifier},
            {"shortVersion", properties.bundleShortVersion},
            {"version", properties.bundleVersion}};
}

OSSystemExtensionProperties propertiesFrom(const json::Value* object) {
    if (!object || !object->is_object()) return {};
    return {json::getString(*object, "identifier").value_or(""), json::getString(*object, "shortVersion").value_or(""),
            json::getString(*object, "version").value_or("")};
}

json::Value failedEvent(const SystemExtensionError& error) {
    return {{"event", "failed"}, {"code", error.code}, {"description", error.localizedDescription}};
}

SystemExtensionError failureFrom(const json::Value& event) {
    return {static_cast<int>(json::getInt(event, "code").value_or(1)),
            json::getString(event, "description").value_or("")};
}

// The service's side: a request's answers go to its client over the connection.
class ClientPeer final : public ActivationPeer {
public:
    explicit ClientPeer(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    void askReplacement(const OSSystemExtensionProperties& existing, const OSSystemExtensionProperties& replacement,
                        std::function<void(OSSystemExtensionReplacementAction)> answered) override {
        const json::Value question = {
            {"event", "replace"}, {"existing", propertiesJson(existing)}, {"replacement", propertiesJson(replacement)}};
        if (!connection_->send(question)) return answered(OSSystemExtensionReplacementAction::cancel);
        // Waiting for the client's answer holds no thread of the activations' queue.
        DispatchQueue::global()->async([connection = connection_, answered = std::move(answered)] {
            const auto answer = connection->receive(kAnswerTimeout);
            const bool replace = answer && json::getString(*answer, "action") == "replace";
            answered(replace ? OSSystemExtensionReplacementAction::replace
                             : OSSystemExtensionReplacementAction::cancel);
        });
    }
    void needsApproval() override { (void)connection_->send({{"event", "approval"}}); }
    void finished(long raw) override { (void)connection_->send({{"event", "finished"}, {"result", raw}}); }
    void failed(const SystemExtensionError& error) override { (void)connection_->send(failedEvent(error)); }

private:
    std::shared_ptr<Connection> connection_;
};

// Requests for the extensions are worked off one at a time, as the system does.
const std::shared_ptr<DispatchQueue>& activationQueue() {
    static const auto queue = DispatchQueue::serial("dev.tervix.sysextd");
    return queue;
}

std::set<uid_t> allowedUids() {
    std::set<uid_t> allowed{0, ::geteuid()};
    if (const auto agent = fs::agentUser()) allowed.insert(*agent);
    return allowed;
}

SystemExtensionError clientFailure(std::string description) {
    return {1, std::move(description)};
}

// The client's side: runs on a thread of its own until the request has its final answer.
void relay(const std::shared_ptr<OSSystemExtensionRequest>& request, const std::string& bundle) {
    const auto fail = [&](const SystemExtensionError& error) {
        request->deliver([error](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& r) {
            delegate.didFailWithError(r, error);
        });
    };
    const std::string path = activationServiceSocket();
    const auto address = socketAddress(path);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!address || !fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return fail(clientFailure("The system extension service is not running at " + path + "."));
    }
    // Only root's service does the system's work; anyone else's answers would be made up.
    if (peerUid(fd.get()) != 0u) {
        return fail(clientFailure("The system extension service at " + path + " does not run as root."));
    }
    auto connection = std::make_shared<Connection>(std::move(fd));
    if (!connection->send({{"identifier", request->identifier()}, {"bundle", bundle}})) {
        // A refused client is answered and closed on at once, which can end the send: the
        // refusal is waiting to be read.
        const auto answer = connection->receive(std::chrono::seconds(5));
        if (answer && json::getString(*answer, "event") == "failed") return fail(failureFrom(*answer));
        return fail(clientFailure("The system extension service at " + path + " did not take the request."));
    }
    for (;;) {
        // No time-out: the user's approval may take as long as the user likes.
        const auto event = connection->receive(std::nullopt);
        const auto name = event ? json::getString(*event, "event") : std::nullopt;
        if (!name) break;
        if (*name == "replace") {
            const auto existing = propertiesFrom(json::getObject(*event, "existing"));
            const auto replacement = propertiesFrom(json::getObject(*event, "replacement"));
            request->deliver([connection, existing, replacement](OSSystemExtensionRequestDelegate& delegate,
                                                                 const OSSystemExtensionRequest& r) {
                const auto action = delegate.actionForReplacingExtension(r, existing, replacement);
                (void)connection->send(
                    {{"action", action == OSSystemExtensionReplacementAction::replace ? "replace" : "cancel"}});
            });
        } else if (*name == "approval") {
            request->deliver([](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& r) {
                delegate.requestNeedsUserApproval(r);
            });
        } else if (*name == "finished") {
            const long raw = static_cast<long>(json::getInt(*event, "result").value_or(0));
            request->deliver([raw](OSSystemExtensionRequestDelegate& delegate, const OSSystemExtensionRequest& r) {
                delegate.didFinishWithResult(r, static_cast<OSSystemExtensionRequestResult>(raw));
            });
            return;
        } else if (*name == "failed") {
            return fail(failureFrom(*event));
        }
    }
    fail(clientFailure("The system extension service at " + path + " ended the request without an answer."));
}

}  // namespace

std::string activationServiceDirectory() {
    return paths::hostPath("/private/var/run/dev.tervix.sysextd");
}

std::string activationServiceSocket() {
    return paths::join(activationServiceDirectory(), "sysextd.sock");
}

bool prepareActivationServiceDirectory(std::string& why) {
    const std::string directory = activationServiceDirectory();
    const std::string parent(paths::parentOf(directory));
    if (!fs::exists(parent) && !fs::makeDirectories(parent, 0755)) {
        why = "cannot make " + parent;
        return false;
    }
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        why = "cannot make " + directory + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = directory + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        why = directory + " is owned by uid " + std::to_string(st.st_uid);
        return false;
    }
    if ((st.st_mode & 07777) != 0755 && ::chmod(directory.c_str(), 0755) != 0) {
        why = "cannot set the mode of " + directory;
        return false;
    }
    return true;
}

bool activatesThroughService() {
    if (::geteuid() == 0) return false;
    if (paths::sandboxRoot().empty()) return true;
    // A sandbox's store that the test user makes or owns stands in for root's own.
    struct stat st {};
    return ::lstat(storeDirectory().c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

void requestThroughService(std::shared_ptr<OSSystemExtensionRequest> request, const std::string& bundle) {
    // A thread of its own: it waits on the service for as long as the request takes.
    DispatchQueue::global()->async([request = std::move(request), bundle] { relay(request, bundle); });
}

std::unique_ptr<ActivationService> ActivationService::open(std::string& why) {
    if (!prepareActivationServiceDirectory(why)) return nullptr;
    const std::string path = activationServiceSocket();
    (void)::unlink(path.c_str());  // left behind by a service that died
    const auto address = socketAddress(path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    bool listening = address && listener &&
                     ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    // Anyone may connect; the peer's credentials decide who is served.
    listening = listening && ::chmod(path.c_str(), 0666) == 0 && ::listen(listener.get(), 16) == 0;
    int fds[2];
    if (!listening || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = "cannot serve " + path + ": " + (address ? std::strerror(errno) : "path too long");
        return nullptr;
    }
    return std::unique_ptr<ActivationService>(
        new ActivationService(std::move(listener), UniqueFd(fds[0]), UniqueFd(fds[1])));
}

ActivationService::ActivationService(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite)
    : listener_(std::move(listener)), wakeRead_(std::move(wakeRead)), wakeWrite_(std::move(wakeWrite)) {}

void ActivationService::stop() {
    stopping_ = true;
    (void)!::write(wakeWrite_.get(), "x", 1);
}

void ActivationService::run() {
    while (!stopping_) {
        pollfd fds[2] = {{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if ((fds[1].revents & POLLIN) == 0) continue;
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client) serve(std::move(client));
    }
}

void ActivationService::serve(UniqueFd client) const {
    auto connection = std::make_shared<Connection>(std::move(client));
    const auto uid = peerUid(connection->fd());
    if (!uid || !allowedUids().contains(*uid)) {
        const std::string who = uid ? "uid " + std::to_string(*uid) : "an unknown peer";
        serviceLog().error("refused a request from %{public}s", who);
        (void)connection->send(
            failedEvent(clientFailure("The system extension service does not take requests from " + who + ".")));
        return;
    }
    // Reading the request must not hold up the next client.
    DispatchQueue::global()->async([connection] {
        const auto request = connection->receive(kRequestTimeout);
        const auto identifier = request ? json::getString(*request, "identifier") : std::nullopt;
        const auto bundle = request ? json::getString(*request, "bundle") : std::nullopt;
        if (!identifier || !bundle) return;
        serviceLog().info("activating %{public}s from %{public}s", *identifier, *bundle);
        activate(std::make_shared<ClientPeer>(connection), *identifier, *bundle, activationQueue());
    });
}

}  // namespace tervix::platform::sysext
