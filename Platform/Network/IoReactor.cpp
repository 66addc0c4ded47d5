/*
 * Runs one epoll instance and one detached thread for the whole process. Each registration gets an
 * id that maps to a weak reference to its waiter. Registrations are one-shot, so a descriptor
 * reports once and then stays silent until arm is called again. The run loop looks up each ready
 * id and calls onReady on the reactor's thread.
 */
#include "Platform/Network/IoReactor.h"

#include <sys/epoll.h>

#include <array>
#include <cerrno>
#include <thread>

namespace tervix::platform {

IoReactor& IoReactor::shared() {
    // Never destroyed: sockets may still be released while the process exits.
    static auto* reactor = new IoReactor();
    return *reactor;
}

IoReactor::IoReactor() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // The thread runs for the life of the process.
    std::thread([this] { run(); }).detach();
}

std::uint64_t IoReactor::add(int fd, std::weak_ptr<IoWaiter> waiter) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        // The map entry is in place before epoll_ctl, so the first event can find its waiter. Ids
        // count up and are not reused.
        waiters_.emplace(id, std::move(waiter));
    }
    epoll_event event{};
    // Added with no interest, so nothing is reported until arm.
    event.events = EPOLLONESHOT;
    event.data.u64 = id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    return id;
}

void IoReactor::arm(int fd, std::uint64_t id, std::uint32_t events) {
    epoll_event event{};
    // EPOLL_CTL_MOD replaces the interest and re-enables the one-shot registration.
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event);
}

void IoReactor::remove(int fd, std::uint64_t id) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    // An event already fetched for this id then finds no waiter and is skipped.
    waiters_.erase(id);
}

namespace {

thread_local int readyInTurn = 0;

}  // namespace

bool IoReactor::servingOnlyOne() {
    // readyInTurn is set only on the reactor thread, so any other thread sees 0 and gets false.
    return readyInTurn == 1;
}

void IoReactor::run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
        // Waits without a timeout and takes at most 64 events per turn.
        const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other error ends the thread.
            return;
        }
        readyInTurn = n;
        for (int i = 0; i < n; ++i) {
            // epoll_event is packed: copy its fields out rather than bind references to them.
            const std::uint64_t id = events[i].data.u64;
            const std::uint32_t ready = events[i].events;
            std::shared_ptr<IoWaiter> waiter;
            {
                std::lock_guard lock(mutex_);
                auto found = waiters_.find(id);
                // lock() gives null once the waiter is gone.
                if (found != waiters_.end()) waiter = found->second.lock();
            }
            // Called outside mutex_, so onReady can call add or remove, which take that mutex.
            if (waiter) waiter->onReady(ready);
        }
    }
}

}  // namespace tervix::platform
