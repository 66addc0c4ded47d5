/*
 * Turns inotify events on one folder into coalesced calls on a dispatch queue. open creates an
 * inotify descriptor and an eventfd and starts a reader thread that holds a share of the State.
 * The reader wakes on either descriptor, drains events without parsing them and calls notify,
 * which queues at most one call until that call starts. The destructor signals the eventfd, joins
 * the reader, then takes the running mutex, so a call in progress finishes and any call still
 * queued finds stopped set.
 */
#include "Platform/FileSystem/DirectoryWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform::fs {

struct DirectoryWatch::State {
    UniqueFd inotify;
    UniqueFd stop;
    std::shared_ptr<DispatchQueue> queue;
    std::function<void()> onChange;
    std::atomic<bool> pending{false};
    std::mutex running;  // held by a call in progress and by the watch's teardown
    bool stopped = false;
    std::thread reader;

    void notify(const std::shared_ptr<State>& self) {
        if (pending.exchange(true)) return;
        // Queued calls hold only a weak reference, so they do nothing once the watch and its
        // reader have released the State.
        queue->async([weak = std::weak_ptr<State>(self)] {
            const auto state = weak.lock();
            if (!state) return;
            std::lock_guard lock(state->running);
            if (state->stopped) return;
            // Cleared before the call so an event during it queues one more call.
            state->pending = false;
            state->onChange();
        });
    }
};

namespace {

constexpr uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

void readEvents(const std::shared_ptr<DirectoryWatch::State>& state) {
    std::array<pollfd, 2> fds{pollfd{state->inotify.get(), POLLIN, 0}, pollfd{state->stop.get(), POLLIN, 0}};
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A signal on the stop descriptor ends the thread even when events are also waiting.
        if (fds[1].revents != 0) return;
        if (fds[0].revents == 0) continue;
        const ssize_t n = ::read(state->inotify.get(), buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // Any other read failure, or a read of nothing, ends the reader thread, and no further
        // calls are queued.
        if (n <= 0) return;
        state->notify(state);
    }
}

}  // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::open(const std::string& folder, std::shared_ptr<DispatchQueue> queue,
                                                     std::function<void()> onChange, Changes changes) {
    auto state = std::make_shared<State>();
    state->inotify = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state->stop = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state->inotify || !state->stop) return nullptr;
    // Watching writes adds IN_CLOSE_WRITE, so a file is reported once a writer closes it, not on
    // every write.
    const uint32_t events = changes == Changes::entries ? kEntryEvents : kEntryEvents | IN_CLOSE_WRITE;
    if (::inotify_add_watch(state->inotify.get(), folder.c_str(), events) < 0) return nullptr;
    state->queue = std::move(queue);
    state->onChange = std::move(onChange);
    state->reader = std::thread([state] { readEvents(state); });
    return std::unique_ptr<DirectoryWatch>(new DirectoryWatch(std::move(state)));
}

DirectoryWatch::DirectoryWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

DirectoryWatch::~DirectoryWatch() {
    const uint64_t one = 1;
    (void)::write(state_->stop.get(), &one, sizeof one);
    if (state_->reader.joinable()) state_->reader.join();
    std::lock_guard lock(state_->running);
    state_->stopped = true;
}

}  // namespace tervix::platform::fs
