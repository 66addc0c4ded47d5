#include "Platform/Http/BeastHttpTransport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Env/Environment.h"
#include "Platform/Http/RedirectPolicy.h"
#include "Platform/Network/AddrInfo.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/Trim.h"
#include "Platform/Url/Url.h"

namespace tervix::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Far above the header block of any answer the control plane gives.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kReadPiece = 64 * 1024;

// How a step of a call (resolving, connecting, the handshake, one write or one read) ended.
enum class StepEnd { Done, Failed, TimedOut, Expired, Cancelled };

// A name lookup on a thread of its own, which the caller may leave behind at its limits:
// getaddrinfo cannot be interrupted, and a call must not outlive its deadline waiting for it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<tcp::endpoint> endpoints;
    std::string error;
};

void resolve(const std::shared_ptr<Lookup>& lookup, std::string host, std::string port) {
    std::thread([lookup, host = std::move(host), port = std::move(port)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        const auto [rc, found] = getAddrInfo(host.c_str(), port.c_str(), hints);
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* item = found.get(); item != nullptr; item = item->ai_next) {
            if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
            endpoint.resize(item->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        const std::lock_guard lock(lookup->mutex);
        lookup->endpoints = std::move(endpoints);
        if (rc != 0) lookup->error = ::gai_strerror(rc);
        lookup->done = true;
        lookup->finished.notify_all();
    }).detach();
}

// The URL a redirect's Location names, made absolute against the URL it answered.
std::string absoluteLocation(const Url& base, std::string_view location) {
    if (location.empty()) return "";
    const auto colon = location.find("://");
    const bool hasScheme = colon != std::string_view::npos && colon > 0 &&
                           location.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
    if (hasScheme) return std::string(location);
    if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
    std::string origin = base.scheme + "://" + base.host;
    if (base.port) origin += ":" + std::to_string(*base.port);
    if (location.front() == '/') return origin + std::string(location);
    const auto slash = base.path.rfind('/');
    return origin + (slash == std::string::npos ? "/" : base.path.substr(0, slash + 1)) + std::string(location);
}

// "[::1]" as the address it names.
std::string bareHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// Whether `list`, the text of no_proxy, exempts `host`: "*" exempts every host, any other entry
// the host it names and, for a name, the names below it (an address only itself).
bool exemptFromProxy(std::string_view host, std::string_view list) {
    const std::string name = text::asciiLowercased(host);
    error_code notAddress;
    (void)asio::ip::make_address(name, notAddress);
    const bool isAddress = !notAddress;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view entry = text::trimmed(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (entry == "*") return true;
        if (entry.starts_with('.')) entry.remove_prefix(1);
        const std::string wanted = text::asciiLowercased(bareHost(std::string(entry)));
        if (wanted.empty()) continue;
        if (name == wanted) return true;
        if (!isAddress && name.size() > wanted.size() && name.ends_with(wanted) &&
            name[name.size() - wanted.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// The proxy the environment names for `url`, read as libcurl reads it: http_proxy for http (not
// HTTP_PROXY, which a CGI request can set through its headers), https_proxy or HTTPS_PROXY for
// https, else all_proxy or ALL_PROXY; none for a host that no_proxy or NO_PROXY exempts.
std::optional<std::string> proxyFor(const Url& url) {
    const auto first = [](std::initializer_list<const char*> names) -> std::optional<std::string> {
        for (const char* name : names) {
            if (auto value = environment().get(name); value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    auto proxy = url.scheme == "https" ? first({"https_proxy", "HTTPS_PROXY"}) : first({"http_proxy"});
    if (!proxy) proxy = first({"all_proxy", "ALL_PROXY"});
    if (!proxy) return std::nullopt;
    if (const auto exempt = first({"no_proxy", "NO_PROXY"}); exempt && exemptFromProxy(bareHost(url.host), *exempt))
        return std::nullopt;
    return proxy;
}

// "Basic" credentials for the proxy from the user and password of its URL.
std::optional<std::string> proxyCredentials(const Url& proxy) {
    const auto decoded = url::percentDecode(proxy.userinfo);
    if (!decoded) return std::nullopt;
    std::string encoded(4 * ((decoded->size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(decoded->data()), static_cast<int>(decoded->size()));
    encoded.resize(static_cast<size_t>(std::max(length, 0)));
    return "Basic " + encoded;
}

// One request to one URL on a connection of its own, no redirect followed. Every step runs the
// context until the step completes or a limit passes, so each limit holds wherever it falls.
class Hop {
public:
    Hop(const HttpRequest& request, std::optional<SteadyClock::time_point> deadline)
        : request_(request), deadline_(deadline), socket_(context_) {}

    HopResult run(const Url& url) {
        std::optional<Url> proxy;
        if (const auto named = proxyFor(url)) {
            // A proxy named without a scheme is an http proxy; no other kind is spoken here, and a
            // call is never made around a proxy it was told to use.
            proxy = Url::parse(named->find("://") == std::string::npos ? "http://" + *named : *named);
            if (!proxy || proxy->scheme != "http") return transportError("unsupported proxy " + url::loggable(*named));
        }
        const Url& peer = proxy ? *proxy : url;
        std::vector<tcp::endpoint> endpoints;
        if (const StepEnd end = lookUp(bareHost(peer.host), peer.effectivePort(), endpoints); end != StepEnd::Done)
            return ended(end);
        if (const StepEnd end =
                step([&](auto handler) { asio::async_connect(socket_, endpoints, std::move(handler)); });
            end != StepEnd::Done) {
            return ended(end);
        }
        socket_.set_option(tcp::no_delay(true), error_);
        if (url.scheme != "https") return exchangeOver(socket_, url, proxy);
        if (proxy) {
            if (auto refused = tunnel(url, *proxy)) return std::move(*refused);
        }

        const std::string host = bareHost(url.host);
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_default_verify_paths(error_);
        if (error_) return transportError(error_.message());
        asio::ssl::stream<tcp::socket&> stream(socket_, tls);
        stream.set_verify_mode(asio::ssl::verify_peer, error_);
        stream.set_verify_callback(asio::ssl::host_name_verification(host), error_);
        error_code notAddress;
        (void)asio::ip::make_address(host, notAddress);
        // SNI names hosts only; an address is checked against the certificate all the same.
        if (notAddress && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
            return transportError("could not set the TLS server name");
        }
        if (const StepEnd end =
                step([&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, std::move(handler)); });
            end != StepEnd::Done) {
            return ended(end);
        }
        return exchangeOver(stream, url, std::nullopt);
    }

private:
    // The request over `stream`; through an http proxy it names its whole URL, as a request to
    // a proxy does.
    template <typename Stream>
    HopResult exchangeOver(Stream& stream, const Url& url, const std::optional<Url>& proxy) {
        const std::string authority = url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
        std::string target = url.path.empty() ? "/" : url.path;
        if (url.query) target += "?" + *url.query;
        if (proxy) target = url.scheme + "://" + authority + target;
        const bool post = request_.method == HttpMethod::Post;
        http::request<http::string_body> message(post ? http::verb::post : http::verb::get, target, 11);
        message.set(http::field::host, authority);
        message.set(http::field::accept, "*/*");
        if (proxy && !proxy->userinfo.empty()) {
            const auto credentials = proxyCredentials(*proxy);
            if (!credentials) return transportError("unsupported proxy " + url::loggable(proxy->text()));
            message.set(http::field::proxy_authorization, *credentials);
        }
        for (const auto& [name, value] : request_.headers)
            message.insert(boost::beast::string_view(name), boost::beast::string_view(value));
        if (post) message.body() = request_.body;
        message.prepare_payload();
        if (auto failed = write(stream, message)) return std::move(*failed);

        http::response_parser<http::string_body> parser;
        parser.body_limit(request_.maxBodyBytes);
        if (auto failed = read(stream, parser)) return std::move(*failed);
        error_code ignored;
        socket_.close(ignored);

        auto& answer = parser.get();
        HopResult hop;
        hop.response.outcome = HttpOutcome::Completed;
        hop.response.status = static_cast<int>(answer.result_int());
        hop.response.body = std::move(answer.body());
        if (const auto location = answer.find(http::field::location); location != answer.end()) {
            const auto value = location->value();
            hop.location = absoluteLocation(url, std::string_view(value.data(), value.size()));
        }
        return hop;
    }

    // Asks the http proxy for a tunnel to the URL's host; what refused it, or nothing once the
    // tunnel stands.
    std::optional<HopResult> tunnel(const Url& url, const Url& proxy) {
        const std::string authority = url.host + ":" + std::to_string(url.effectivePort());
        http::request<http::empty_body> message(http::verb::connect, authority, 11);
        message.set(http::field::host, authority);
        if (!proxy.userinfo.empty()) {
            const auto credentials = proxyCredentials(proxy);
            if (!credentials) return transportError("unsupported proxy " + url::loggable(proxy.text()));
            message.set(http::field::proxy_authorization, *credentials);
        }
        if (auto failed = write(socket_, message)) return failed;
        http::response_parser<http::empty_body> parser;
        // The answer to CONNECT has no body, whatever its header says: the tunnel follows.
        parser.skip(true);
        if (auto failed = read(socket_, parser)) return failed;
        const auto status = parser.get().result_int();
        if (status < 200 || status > 299)
            return transportError("the proxy refused the tunnel with status " + std::to_string(status));
        return std::nullopt;
    }

    template <typename Stream, typename Message>
    std::optional<HopResult> write(Stream& stream, Message& message) {
        http::serializer<true, typename Message::body_type> serializer(message);
        while (!serializer.is_done()) {
            if (const StepEnd end =
                    step([&](auto handler) { http::async_write_some(stream, serializer, std::move(handler)); });
                end != StepEnd::Done) {
                return ended(end);
            }
        }
        return std::nullopt;
    }

    // Reads one message into `parser`. The bytes are taken as they come and fed to the parser,
    // so that every read, even one of a header that arrives a byte at a time, counts as progress
    // for the idle time-out. (A proxy sends nothing past its answer to CONNECT until the client
    // speaks in the tunnel, so nothing of the tunnel is read here.)
    template <typename Stream, typename Parser>
    std::optional<HopResult> read(Stream& stream, Parser& parser) {
        parser.header_limit(kMaxHeaderBytes);
        parser.eager(true);
        boost::beast::flat_buffer buffer;
        while (!parser.is_done()) {
            const auto space = buffer.prepare(kReadPiece);
            const StepEnd end = step([&](auto handler) { stream.async_read_some(space, std::move(handler)); });
            if (end == StepEnd::Failed && error_ == asio::error::eof && parser.got_some()) {
                error_code eofError;
                parser.put_eof(eofError);
                if (eofError) return transportError(eofError.message());
                break;
            }
            if (end != StepEnd::Done) return ended(end);
            buffer.commit(moved_);
            error_code parseError;
            while (buffer.size() > 0 && !parser.is_done()) {
                const size_t used = parser.put(buffer.data(), parseError);
                buffer.consume(used);
                if (parseError || used == 0) break;
            }
            if (parseError == http::error::body_limit) return transportError(bodyTooLargeText(request_.maxBodyBytes));
            if (parseError && parseError != http::error::need_more) return transportError(parseError.message());
        }
        return std::nullopt;
    }

    StepEnd lookUp(const std::string& host, int port, std::vector<tcp::endpoint>& endpoints) {
        error_code notAddress;
        const auto address = asio::ip::make_address(host, notAddress);
        if (!notAddress) {
            endpoints.emplace_back(address, static_cast<unsigned short>(port));
            return StepEnd::Done;
        }
        auto lookup = std::make_shared<Lookup>();
        resolve(lookup, host, std::to_string(port));
        const auto idleLimit = SteadyClock::now() + request_.timeout;
        std::unique_lock lock(lookup->mutex);
        while (!lookup->done) {
            if (const StepEnd end = limitPassed(idleLimit); end != StepEnd::Done) return end;
            lookup->finished.wait_until(lock, wakeAt(idleLimit));
        }
        if (!lookup->error.empty() || lookup->endpoints.empty()) {
            failure_ = "could not resolve host " + host + (lookup->error.empty() ? "" : ": " + lookup->error);
            return StepEnd::Failed;
        }
        endpoints = std::move(lookup->endpoints);
        return StepEnd::Done;
    }

    // Starts an operation with a handler that notes its end, then runs the context until that
    // handler has run or a limit has passed; past a limit the socket is closed and the handler
    // is let run, so nothing is left pending on the context.
    template <typename Start>
    StepEnd step(Start&& start) {
        bool done = false;
        error_code result;
        moved_ = 0;
        start([&](const error_code& ec, auto&&... more) {
            result = ec;
            done = true;
            if constexpr (sizeof...(more) == 1 && (std::is_same_v<std::decay_t<decltype(more)>, size_t> && ...))
                moved_ = (more, ...);
        });
        const auto idleLimit = SteadyClock::now() + request_.timeout;
        context_.restart();
        while (!done) {
            if (const StepEnd end = limitPassed(idleLimit); end != StepEnd::Done) {
                error_code ignored;
                socket_.close(ignored);
                context_.restart();
                while (!done && context_.run_one() > 0) {
                }
                return end;
            }
            context_.run_one_until(wakeAt(idleLimit));
        }
        error_ = result;
        if (!result) return StepEnd::Done;
        failure_ = result.message();
        return StepEnd::Failed;
    }

    StepEnd limitPassed(SteadyClock::time_point idleLimit) const {
        if (request_.cancelled && request_.cancelled->load()) return StepEnd::Cancelled;
        const auto now = SteadyClock::now();
        switch (passedLimit(now, idleLimit, deadline_)) {
            case PassedLimit::Deadline:
                return StepEnd::Expired;
            case PassedLimit::Idle:
                return StepEnd::TimedOut;
            case PassedLimit::None:
                break;
        }
        return StepEnd::Done;
    }

    SteadyClock::time_point wakeAt(SteadyClock::time_point idleLimit) const {
        auto at = idleLimit;
        if (deadline_) at = std::min(at, *deadline_);
        if (request_.cancelled) at = std::min(at, SteadyClock::now() + kCancelCheck);
        return at;
    }

    HopResult ended(StepEnd end) const {
        switch (end) {
            case StepEnd::Expired:
                return deadlineExpired();
            case StepEnd::TimedOut:
                return transportError(kRequestTimedOutText);
            case StepEnd::Cancelled:
                return transportError(kRequestCancelledText);
            case StepEnd::Failed:
            case StepEnd::Done:
                break;
        }
        return transportError(failure_.empty() ? "HTTP transfer failed" : failure_);
    }

    const HttpRequest& request_;
    std::optional<SteadyClock::time_point> deadline_;
    asio::io_context context_{1};
    tcp::socket socket_;
    error_code error_;
    std::string failure_;
    size_t moved_ = 0;  // bytes the last step read or wrote
};

}  // namespace

HttpResponse BeastHttpTransport::exchange(const HttpRequest& request) {
    std::optional<SteadyClock::time_point> deadline;
    if (request.deadline) deadline = SteadyClock::now() + *request.deadline;
    try {
        return followRedirects(request, [&](const std::string& url) {
            const auto parsed = Url::parse(url);
            return parsed ? Hop(request, deadline).run(*parsed) : transportError("unsupported URL");
        });
    } catch (const std::exception& error) {
        return transportError(error.what()).response;
    }
}

}  // namespace tervix::platform
