// The browser bridge's standard input: frames as a browser writes them, read one by one and
// answered (captures spooled in the fuzz sandbox), until the connection ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "BrowserBridge/BridgeHost.h"
#include "BrowserBridge/NativeMessaging.h"
#include "FuzzSandbox.h"

namespace {
using namespace tervix::browserbridge;

class InputSource final : public ByteSource {
public:
    explicit InputSource(std::string_view bytes) : bytes_(bytes) {}
    size_t read(char* into, size_t size) override {
        // Short reads, as a pipe gives them, so lengths and bodies straddle reads.
        const size_t n = std::min({size, bytes_.size(), size_t{13}});
        std::memcpy(into, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }

private:
    std::string_view bytes_;
};

class CountingSink final : public ByteSink {
public:
    bool write(std::string_view bytes) override {
        // Every frame written must carry its own length.
        std::uint32_t length = 0;
        if (bytes.size() < sizeof length) std::abort();
        std::memcpy(&length, bytes.data(), sizeof length);
        if (length != bytes.size() - sizeof length) std::abort();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    (void)tervix::fuzz::sandbox();
    CountingSink sink;
    BridgeHost host(sink);
    InputSource source(std::string_view(reinterpret_cast<const char*>(data), size));
    while (const auto message = readMessage(source))
        host.handle(*message);
    return 0;
}
