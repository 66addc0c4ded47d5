#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "Platform/FileSystem/UniqueFd.h"

namespace tervix::platform {

// Something waiting for a descriptor to become ready.
class IoWaiter {
public:
    virtual ~IoWaiter() = default;
    virtual void onReady(std::uint32_t events) = 0;
};

// One epoll thread for every socket of the process. Registrations are one-shot: a waiter is
// called once per arm, so a peer that hung up never makes the thread spin.
class IoReactor {
public:
    static IoReactor& shared();

    // Returns the id under which `fd` is registered (disarmed).
    std::uint64_t add(int fd, std::weak_ptr<IoWaiter> waiter);
    // Waits once for `events` (EPOLLIN, EPOLLOUT) on a registered descriptor.
    void arm(int fd, std::uint64_t id, std::uint32_t events);
    // Call before closing the descriptor.
    void remove(int fd, std::uint64_t id);
    // On the reactor's thread, whether the descriptor being served was the only one ready in
    // this turn: work done in place then delays no other socket.
    [[nodiscard]] static bool servingOnlyOne();

private:
    IoReactor();
    void run();

    UniqueFd epoll_;
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<IoWaiter>> waiters_;
};

}  // namespace tervix::platform
