#include "Platform/Network/ReceiveBuffers.h"

#include <array>
#include <mutex>
#include <utility>

namespace tervix::platform::receive_buffers {
namespace {

// Only buffers of receive size are kept, and only a few for the process: a send often
// finishes on another thread than the receive that follows it.
constexpr size_t kKept = 8;
constexpr size_t kMinCapacity = 16 * 1024;
constexpr size_t kMaxCapacity = 128 * 1024;

struct Kept {
    std::mutex mutex;
    std::array<std::vector<std::uint8_t>, kKept> buffers;
    size_t count = 0;
};

Kept& kept() {
    // Never destroyed: sockets may still send while the process exits.
    static auto* shared = new Kept();
    return *shared;
}

// A kept buffer of at least `capacity`, else an empty one.
std::vector<std::uint8_t> takeKept(size_t capacity) {
    auto& shared = kept();
    std::lock_guard lock(shared.mutex);
    for (size_t i = shared.count; i-- > 0;) {
        if (shared.buffers[i].capacity() < capacity) continue;
        auto bytes = std::move(shared.buffers[i]);
        --shared.count;
        if (i != shared.count) shared.buffers[i] = std::move(shared.buffers[shared.count]);
        return bytes;
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> take(size_t size) {
    auto bytes = takeKept(size);
    // Clears only the bytes past the buffer's last size: none for one handed back whole.
    bytes.resize(size);
    return bytes;
}

std::vector<std::uint8_t> reserve(size_t capacity) {
    auto bytes = takeKept(capacity);
    bytes.clear();
    bytes.reserve(capacity);
    return bytes;
}

void recycle(std::vector<std::uint8_t>&& bytes) {
    const size_t capacity = bytes.capacity();
    if (capacity < kMinCapacity || capacity > kMaxCapacity) return;
    auto& shared = kept();
    std::lock_guard lock(shared.mutex);
    if (shared.count < kKept) shared.buffers[shared.count++] = std::move(bytes);
}

}  // namespace tervix::platform::receive_buffers
