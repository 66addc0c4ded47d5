#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tervix::platform::receive_buffers {

// Receive buffers for sockets. A relay receives into a fresh 64 KiB buffer and sends it on
// for every chunk; handing the sent buffers back to a later receive spares an allocation and
// the clearing of its bytes each time.

// A buffer of `size` bytes whose contents are unspecified.
[[nodiscard]] std::vector<std::uint8_t> take(size_t size);
// An empty buffer that holds `capacity` bytes without growing, for appending to.
[[nodiscard]] std::vector<std::uint8_t> reserve(size_t capacity);
// Keeps a buffer whose bytes are no longer needed for a later take(); a buffer that is not
// worth keeping, or one too many, is simply released.
void recycle(std::vector<std::uint8_t>&& bytes);

}  // namespace tervix::platform::receive_buffers
