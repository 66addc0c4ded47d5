#include "BrowserBridge/NativeMessaging.h"

#include <algorithm>
#include <cstring>

namespace tervix::browserbridge {
namespace {

// A length may be announced that never arrives: the buffer grows with what has come (doubling,
// so growth stays linear) instead of taking the whole announced size at once.
constexpr std::size_t kFirstChunk = std::size_t{1} << 20;

}  // namespace

std::optional<std::string> readExact(ByteSource& source, std::size_t count) {
    std::string bytes;
    bytes.resize(std::min(count, kFirstChunk));
    std::size_t filled = 0;
    while (filled < count) {
        if (filled == bytes.size()) bytes.resize(std::min(count, bytes.size() * 2));
        const std::size_t n = source.read(bytes.data() + filled, bytes.size() - filled);
        if (n == 0) return std::nullopt;
        filled += n;
    }
    return bytes;
}

std::optional<platform::json::Value> readMessage(ByteSource& source) {
    const auto prefix = readExact(source, sizeof(std::uint32_t));
    if (!prefix) return std::nullopt;
    std::uint32_t length = 0;
    std::memcpy(&length, prefix->data(), sizeof length);
    if (length == 0 || length > kMaxFrameLength) return std::nullopt;
    const auto body = readExact(source, length);
    if (!body) return std::nullopt;
    auto message = platform::json::parseObject(*body);
    return message ? std::move(*message) : platform::json::Value::object();
}

std::string encodeFrame(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(sizeof length + body.size(), '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    std::memcpy(frame.data() + sizeof length, body.data(), body.size());
    return frame;
}

}  // namespace tervix::browserbridge
