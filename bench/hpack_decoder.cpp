// The HPACK decoder against libnghttp2's inflater on the same corpus, in one run: request and
// response header lists in the shape browsers, API clients and AI services send (long cookies,
// bearer tokens, trace ids), encoded per connection by libnghttp2's deflater (Huffman wherever
// it is shorter, dynamic table of 4,096 bytes). Each side decodes every connection with a
// fresh context. Counters: user-space instructions per input byte of each decoder and
// "ratio", ours over libnghttp2's (goal: at most 1.0); where the machine has no instruction
// counter, CPU time per byte stands in, and "ratio" is that of times.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <nghttp2/nghttp2.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "ProxyExtension/HTTP/HPACKDecoder.h"

namespace {

using Block = std::vector<std::uint8_t>;
using Connection = std::vector<Block>;

struct Field {
    std::string name;
    std::string value;
};

class Corpus {
public:
    Corpus() {
        for (int c = 0; c < 200; ++c)
            connections_.push_back(connection());
        for (const auto& connection : connections_) {
            for (const auto& block : connection)
                bytes_ += block.size();
        }
    }
    [[nodiscard]] const std::vector<Connection>& connections() const { return connections_; }
    [[nodiscard]] size_t bytes() const { return bytes_; }

private:
    std::string pick(const std::vector<std::string>& from) { return from[random_() % from.size()]; }
    std::string randomText(std::string_view alphabet, size_t length) {
        std::string out;
        for (size_t i = 0; i < length; ++i)
            out.push_back(alphabet[random_() % alphabet.size()]);
        return out;
    }
    std::string hex(size_t length) { return randomText("0123456789abcdef", length); }
    std::string base64(size_t length) {
        return randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", length);
    }
    std::string uuid() { return hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12); }

    std::vector<Field> request(const std::string& host, const std::string& agent, const std::string& cookie,
                               const std::string& token) {
        const bool post = random_() % 3 != 0;
        std::vector<Field> fields = {
            {":method", post ? "POST" : "GET"},
            {":authority", host},
            {":scheme", "https"},
            {":path", pick({"/v1/messages", "/v1/chat/completions", "/backend-api/conversation/" + uuid(),
                            "/api/organizations/" + uuid() + "/chat_conversations/" + uuid() + "/completion",
                            "/v1/models?limit=" + std::to_string(random_() % 100), "/static/js/main." + hex(8) + ".js",
                            "/favicon.ico"})},
            {"user-agent", agent},
            {"accept", pick({"*/*", "application/json", "text/event-stream",
                             "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"})},
            {"accept-language", "en-US,en;q=0.9,de;q=0.8"},
            {"accept-encoding", "gzip, deflate, br, zstd"},
        };
        if (post) {
            fields.push_back({"content-type", "application/json"});
            fields.push_back({"content-length", std::to_string(200 + random_() % 90000)});
        }
        if (!token.empty()) fields.push_back({"authorization", "Bearer " + token});
        if (!cookie.empty()) fields.push_back({"cookie", cookie});
        fields.push_back({"anthropic-version", "2023-06-01"});
        fields.push_back({"x-stainless-lang", "js"});
        fields.push_back({"x-stainless-package-version", "0.39.0"});
        fields.push_back({"traceparent", "00-" + hex(32) + "-" + hex(16) + "-01"});
        fields.push_back({"origin", "https://" + host});
        fields.push_back({"referer", "https://" + host + "/chat/" + uuid()});
        fields.push_back({"sec-fetch-mode", "cors"});
        fields.push_back({"sec-fetch-site", "same-origin"});
        return fields;
    }

    std::vector<Field> response() {
        std::vector<Field> fields = {
            {":status", pick({"200", "200", "200", "204", "304", "404", "429"})},
            {"date", "Mon, 14 Dec 2026 21:" + std::to_string(10 + random_() % 50) + ":" +
                         std::to_string(10 + random_() % 50) + " GMT"},
            {"content-type",
             pick({"application/json", "text/event-stream; charset=utf-8", "text/html; charset=utf-8"})},
            {"cf-ray", hex(16) + "-FRA"},
            {"x-request-id", "req_" + base64(24)},
            {"request-id", "req_" + base64(24)},
            {"server", "cloudflare"},
            {"cache-control", pick({"no-cache", "no-store, must-revalidate", "public, max-age=31536000, immutable"})},
            {"strict-transport-security", "max-age=31536000; includeSubDomains; preload"},
            {"vary", "Accept-Encoding"},
            {"x-content-type-options", "nosniff"},
        };
        if (random_() % 4 == 0) {
            fields.push_back({"set-cookie", "__cf_bm=" + base64(43) + "-" +
                                                std::to_string(1700000000 + random_() % 1000) + "-1.0.1.1-" +
                                                base64(60) +
                                                "; path=/; expires=Mon, 14-Dec-26 21:50:00 GMT; "
                                                "domain=.example.com; HttpOnly; Secure; SameSite=None"});
        }
        return fields;
    }

    Connection connection() {
        const std::string host = pick({"api.anthropic.com", "claude.ai", "api.openai.com", "chatgpt.com",
                                       "generativelanguage.googleapis.com", "api2.cursor.sh", "www.example.com"});
        const std::string agent =
            pick({"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/131.0.0.0 Safari/537.36",
                  "Mozilla/5.0 (X11; Linux x86_64; rv:133.0) Gecko/20100101 Firefox/133.0",
                  "claude-cli/1.0.44 (external, cli)", "OpenAI/Python 1.57.0", "curl/7.88.1"});
        const std::string cookie = random_() % 2
                                       ? "sessionKey=sk-ant-sid01-" + base64(86) + "; lastActiveOrg=" + uuid() +
                                             "; intercom-device-id-x=" + uuid() + "; __cf_bm=" + base64(120)
                                       : "";
        const std::string token = random_() % 2 ? "sk-proj-" + base64(120) : "";

        Connection out;
        nghttp2_hd_deflater* deflater = nullptr;
        nghttp2_hd_deflate_new(&deflater, 4096);
        const int exchanges = 1 + static_cast<int>(random_() % 12);
        for (int i = 0; i < exchanges; ++i) {
            for (const auto& fields : {request(host, agent, cookie, token), response()}) {
                std::vector<nghttp2_nv> nva;
                for (const auto& f : fields) {
                    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.name.data())),
                                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                                   f.value.size(), NGHTTP2_NV_FLAG_NONE});
                }
                Block block(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()));
                const auto n = nghttp2_hd_deflate_hd(deflater, block.data(), block.size(), nva.data(), nva.size());
                if (n < 0) std::abort();
                block.resize(static_cast<size_t>(n));
                out.push_back(std::move(block));
            }
        }
        nghttp2_hd_deflate_del(deflater);
        return out;
    }

    std::mt19937 random_{20261214};
    std::vector<Connection> connections_;
    size_t bytes_ = 0;
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// User-space instructions retired by this thread, where the machine lets us count them.
class InstructionCounter {
public:
    InstructionCounter() {
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof attr;
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.disabled = 1;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = tervix::platform::UniqueFd(static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0)));
    }
    [[nodiscard]] bool available() const { return fd_.get() >= 0; }
    template <typename Work>
    double measure(Work&& work) {
        if (!available()) {
            const auto start = cpuSeconds();
            work();
            return cpuSeconds() - start;
        }
        ::ioctl(fd_.get(), PERF_EVENT_IOC_RESET, 0);
        ::ioctl(fd_.get(), PERF_EVENT_IOC_ENABLE, 0);
        work();
        ::ioctl(fd_.get(), PERF_EVENT_IOC_DISABLE, 0);
        std::uint64_t count = 0;
        if (::read(fd_.get(), &count, sizeof count) != sizeof count) return 0;
        return static_cast<double>(count);
    }

private:
    static double cpuSeconds() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    tervix::platform::UniqueFd fd_;
};

size_t decodeWithTervix(const Corpus& c) {
    size_t fields = 0;
    for (const auto& connection : c.connections()) {
        tervix::HPACKDecoder decoder;
        for (const auto& block : connection)
            fields += decoder.decode(block).size();
    }
    return fields;
}

size_t decodeWithNghttp2(const Corpus& c) {
    size_t fields = 0;
    for (const auto& connection : c.connections()) {
        nghttp2_hd_inflater* inflater = nullptr;
        nghttp2_hd_inflate_new(&inflater);
        for (const auto& block : connection) {
            const std::uint8_t* in = block.data();
            size_t left = block.size();
            for (;;) {
                nghttp2_nv nv;
                int flags = 0;
                const auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
                if (used < 0) std::abort();
                in += used;
                left -= static_cast<size_t>(used);
                if (flags & NGHTTP2_HD_INFLATE_EMIT) ++fields;
                if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inflater);
                    break;
                }
                if (used == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
            }
        }
        nghttp2_hd_inflate_del(inflater);
    }
    return fields;
}

void BM_HPACKAgainstNghttp2(benchmark::State& state) {
    const Corpus& c = corpus();
    if (decodeWithTervix(c) != decodeWithNghttp2(c)) return state.SkipWithError("the decoders disagree on the corpus");
    InstructionCounter counter;
    double ours = 0;
    double theirs = 0;
    for (auto _ : state) {
        ours += counter.measure([&] { benchmark::DoNotOptimize(decodeWithTervix(c)); });
        theirs += counter.measure([&] { benchmark::DoNotOptimize(decodeWithNghttp2(c)); });
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(c.bytes());
    const char* unit = counter.available() ? "insn_per_byte" : "ns_per_byte";
    const double scale = counter.available() ? 1.0 : 1e9;
    state.counters[std::string("tervix_") + unit] = ours * scale / bytes;
    state.counters[std::string("nghttp2_") + unit] = theirs * scale / bytes;
    state.counters["ratio"] = ours / theirs;
    state.counters["corpus_bytes"] = static_cast<double>(c.bytes());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_HPACKAgainstNghttp2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
