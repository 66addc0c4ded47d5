#include "Platform/TLS/ByteBio.h"

#include "Platform/Network/ReceiveBuffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tervix::platform::ssl {

const BIO_METHOD* ByteBio::method() {
    // Made once and never freed: sessions of any thread may still use it during exit.
    static BIO_METHOD* const made = [] {
        BIO_METHOD* bytes = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tervix bytes");
        if (bytes == nullptr) return bytes;
        BIO_meth_set_write_ex(bytes, &ByteBio::write);
        BIO_meth_set_read_ex(bytes, &ByteBio::read);
        BIO_meth_set_ctrl(bytes, &ByteBio::control);
        BIO_meth_set_create(bytes, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return bytes;
    }();
    return made;
}

BIO* ByteBio::makeBio() {
    const BIO_METHOD* bytes = method();
    BIO* bio = bytes != nullptr ? BIO_new(bytes) : nullptr;
    if (bio != nullptr) BIO_set_data(bio, this);
    return bio;
}

void ByteBio::feed(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Read bytes are dropped before the buffer grows, so it stays near one delivery's size.
    if (consumed_ > 0) {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed_));
        consumed_ = 0;
    }
    input_.insert(input_.end(), bytes.begin(), bytes.end());
}

void ByteBio::reserveOutput(size_t more) {
    const size_t needed = output_.size() + more;
    if (needed <= output_.capacity()) return;
    // A buffer a socket has sent and handed back serves again: a relay that allocates and
    // frees a large buffer per chunk makes the allocator give memory back to the system and
    // take it again each time, which costs far more than the copy.
    if (output_.empty()) {
        output_ = receive_buffers::take(needed);
        output_.clear();
        if (needed <= output_.capacity()) return;
    }
    // Doubling, as appending would: writes gathered before one take stay linear in cost.
    output_.reserve(std::max(needed, 2 * output_.capacity()));
}

void ByteBio::feed(std::vector<std::uint8_t>&& bytes) {
    if (consumed_ < input_.size()) return feed(std::span<const std::uint8_t>(bytes));
    receive_buffers::recycle(std::move(input_));
    input_ = std::move(bytes);
    consumed_ = 0;
}

std::vector<std::uint8_t> ByteBio::takeOutput() {
    return std::exchange(output_, {});
}

int ByteBio::write(BIO* bio, const char* data, size_t size, size_t* written) {
    auto* self = static_cast<ByteBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    self->output_.insert(self->output_.end(), bytes, bytes + size);
    *written = size;
    return 1;
}

int ByteBio::read(BIO* bio, char* data, size_t size, size_t* got) {
    auto* self = static_cast<ByteBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const size_t available = self->input_.size() - self->consumed_;
    if (available == 0) {
        *got = 0;
        // Until the end is fed, an empty buffer means "more to come".
        if (!self->ended_) BIO_set_retry_read(bio);
        return 0;
    }
    const size_t taken = std::min(size, available);
    std::memcpy(data, self->input_.data() + self->consumed_, taken);
    self->consumed_ += taken;
    if (self->consumed_ == self->input_.size()) {
        self->input_.clear();
        self->consumed_ = 0;
    }
    *got = taken;
    return 1;
}

long ByteBio::control(BIO* bio, int command, long, void*) {
    auto* self = static_cast<ByteBio*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(self->input_.size() - self->consumed_);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(self->output_.size());
        case BIO_CTRL_EOF:
            return self->ended_ && self->input_.size() == self->consumed_ ? 1 : 0;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

}  // namespace tervix::platform::ssl
