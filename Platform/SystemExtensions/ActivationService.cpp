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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/SystemExtensions/Activation.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"
#include "Platform/SystemExtensions/UidLogLimit.h"

namespace tervix::platform::sysext {
namespace {

using namespace std::chrono_literals;

// A line is a request or one event; none comes near this.
constexpr size_t kMaxLine = 64 * 1024;
// A replacement question is answered by the delegate on the client's main thread, which may be
// busy for a while.
constexpr std::chrono::milliseconds kAnswerTimeout = 60s;
// A setup application activates its two extensions at once, now and then again.
constexpr std::size_t kActivationsLoggedPerMinute = 8;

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

// The connections each uid has open. A connection holds its place until its last owner lets it
// go, which may be an activation on another thread.
struct OpenConnections {
    std::mutex mutex;
    std::map<uid_t, std::size_t> counts;
};

class Place {
public:
    Place(std::shared_ptr<OpenConnections> open, uid_t uid) : open_(std::move(open)), uid_(uid) {}
    ~Place() {
        std::lock_guard lock(open_->mutex);
        if (--open_->counts[uid_] == 0) open_->counts.erase(uid_);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    // A place for one more connection of `uid`; none when it has `limit` already.
    static std::unique_ptr<Place> take(const std::shared_ptr<OpenConnections>& open, uid_t uid, std::size_t limit) {
        std::lock_guard lock(open->mutex);
        std::size_t& count = open->counts[uid];
        if (count >= limit) return nullptr;
        ++count;
        return std::make_unique<Place>(open, uid);
    }

private:
    std::shared_ptr<OpenConnections> open_;
    uid_t uid_;
};

// One side of a request's connection: whole lines out, whole lines in.
class Connection {
public:
    explicit Connection(UniqueFd fd, std::unique_ptr<Place> place = nullptr)
        : fd_(std::move(fd)), place_(std::move(place)) {}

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

    enum class Read { more, line, ended };
    // What has arrived, without waiting: a whole line (into `line`, nothing when it is no JSON
    // object), not yet one, or the end, an error or too much.
    Read readAvailable(std::optional<json::Value>& line) {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                line = json::parseObject(std::string_view(buffer_).substr(0, end));
                buffer_.erase(0, end + 1);
                return Read::line;
            }
            if (buffer_.size() > kMaxLine) return Read::ended;
            char chunk[4096];
            const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read::more;
            if (n <= 0) return Read::ended;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    UniqueFd fd_;
    std::string buffer_;  // touched by one reading thread at a time
    std::unique_ptr<Place> place_;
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

// A client's text as it may go into root's log: a few hundred bytes at most.
std::string clientText(std::string_view text) {
    constexpr std::size_t kShown = 256;
    if (text.size() <= kShown) return std::string(text);
    return std::string(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// The service's side: a request's answers go to its client over the connection.
class ClientPeer final : public ActivationPeer {
public:
    // What the request is logged with once its bundle has been accepted.
    struct Logged {
        uid_t uid;
        std::string identifier;
        std::string bundle;
        std::shared_ptr<UidLogLimit> limit;
    };
    ClientPeer(std::shared_ptr<Connection> connection, Logged logged)
        : connection_(std::move(connection)), logged_(std::move(logged)) {}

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
    // Logged only now, and only a few a minute for each uid: a request's text is the client's own
    // until the bundle it names has passed the checks.
    void accepted() override {
        const auto skipped = logged_.limit->admit(logged_.uid);
        if (!skipped) return;
        serviceLog().info("activating %{public}s from %{public}s for uid %ld%{public}s", clientText(logged_.identifier),
                          clientText(logged_.bundle), static_cast<long>(logged_.uid),
                          *skipped > 0 ? " (and " + std::to_string(*skipped) + " more since the last line)" : "");
    }
    void needsApproval() override { (void)connection_->send({{"event", "approval"}}); }
    void finished(long raw) override { (void)connection_->send({{"event", "finished"}, {"result", raw}}); }
    void failed(const SystemExtensionError& error) override { (void)connection_->send(failedEvent(error)); }

private:
    std::shared_ptr<Connection> connection_;
    Logged logged_;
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

// Refusals logged at most once a minute for each uid, each line with the count of those it did
// not log.
void logRefusal(UidLogLimit& limit, std::optional<uid_t> uid, const std::string& why) {
    const auto skipped = limit.admit(uid);
    if (!skipped) return;
    if (*skipped > 0) {
        serviceLog().error("refused a request from %{public}s (and %ld more since the last line)", why,
                           static_cast<long>(*skipped));
    } else {
        serviceLog().error("refused a request from %{public}s", why);
    }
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

struct ActivationService::State {
    // A connection whose request line has not come yet.
    struct Waiting {
        std::shared_ptr<Connection> connection;
        std::chrono::steady_clock::time_point deadline;
        uid_t uid;
    };

    explicit State(Clock& clock)
        : refusals(clock, 1), activations(std::make_shared<UidLogLimit>(clock, kActivationsLoggedPerMinute)) {}
    std::shared_ptr<OpenConnections> open = std::make_shared<OpenConnections>();
    std::vector<Waiting> waiting;
    UidLogLimit refusals;
    // Shared with the requests' peers, which log on the activations' queue.
    std::shared_ptr<UidLogLimit> activations;
};

std::unique_ptr<ActivationService> ActivationService::open(std::string& why, ActivationServiceOptions options) {
    if (!prepareActivationServiceDirectory(why)) return nullptr;
    const std::string path = activationServiceSocket();
    (void)::unlink(path.c_str());  // left behind by a service that died
    const auto address = socketAddress(path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    bool listening = address && listener &&
                     ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0;
    // Anyone may connect; the peer's credentials decide who is served.
    listening = listening && ::chmod(path.c_str(), 0666) == 0 && ::listen(listener.get(), 64) == 0;
    int fds[2];
    if (!listening || ::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = "cannot serve " + path + ": " + (address ? std::strerror(errno) : "path too long");
        return nullptr;
    }
    return std::unique_ptr<ActivationService>(
        new ActivationService(std::move(listener), UniqueFd(fds[0]), UniqueFd(fds[1]), options));
}

ActivationService::ActivationService(UniqueFd listener, UniqueFd wakeRead, UniqueFd wakeWrite,
                                     ActivationServiceOptions options)
    : listener_(std::move(listener)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      options_(options),
      state_(std::make_unique<State>(*options.clock)) {}

ActivationService::~ActivationService() = default;

void ActivationService::stop() {
    stopping_ = true;
    (void)!::write(wakeWrite_.get(), "x", 1);
}

void ActivationService::run() {
    using SteadyClock = std::chrono::steady_clock;
    auto& waiting = state_->waiting;
    while (!stopping_) {
        // A request not complete by its deadline is dropped, and its connection with it.
        const auto now = SteadyClock::now();
        std::erase_if(waiting, [&](const State::Waiting& w) { return w.deadline <= now; });
        std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
        auto next = SteadyClock::time_point::max();
        for (const auto& w : waiting) {
            fds.push_back({w.connection->fd(), POLLIN, 0});
            next = std::min(next, w.deadline);
        }
        const int timeout =
            waiting.empty() ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
        // From the back, so that what is erased leaves the indexes still to come alone.
        for (size_t i = waiting.size(); i-- > 0;) {
            if (fds[i + 2].revents == 0) continue;
            std::optional<json::Value> request;
            const auto read = waiting[i].connection->readAvailable(request);
            if (read == Connection::Read::more) continue;
            auto connection = std::move(waiting[i].connection);
            const uid_t uid = waiting[i].uid;
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            const auto identifier = request ? json::getString(*request, "identifier") : std::nullopt;
            const auto bundle = request ? json::getString(*request, "bundle") : std::nullopt;
            if (read == Connection::Read::ended || !identifier || !bundle) continue;
            auto peer = std::make_shared<ClientPeer>(
                std::move(connection), ClientPeer::Logged{uid, *identifier, *bundle, state_->activations});
            activate(std::move(peer), *identifier, *bundle, activationQueue());
        }
        if ((fds[1].revents & POLLIN) == 0) continue;
        while (UniqueFd client{::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)})
            admit(std::move(client));
    }
}

void ActivationService::admit(UniqueFd client) {
    const auto uid = peerUid(client.get());
    const std::string who = uid ? "uid " + std::to_string(*uid) : "an unknown peer";
    std::string refusal;
    std::unique_ptr<Place> place;
    if (!uid || !allowedUids().contains(*uid)) {
        refusal = "The system extension service does not take requests from " + who + ".";
        logRefusal(state_->refusals, uid, who);
    } else if (!(place = Place::take(state_->open, *uid, options_.connectionsPerUid))) {
        refusal = "The system extension service takes at most " + std::to_string(options_.connectionsPerUid) +
                  " requests from " + who + " at once.";
        logRefusal(state_->refusals, uid, who + ": too many at once");
    }
    auto connection = std::make_shared<Connection>(std::move(client), std::move(place));
    if (!refusal.empty()) {
        (void)connection->send(failedEvent(clientFailure(refusal)));
        return;
    }
    state_->waiting.push_back(
        {std::move(connection), std::chrono::steady_clock::now() + options_.requestTimeout, *uid});
}

}  // namespace tervix::platform::sysext
