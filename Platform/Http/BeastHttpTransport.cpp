#include "Platform/Http/BeastHttpTransport.h"

#include <netdb.h>
#include <sys/socket.h>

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

#include "Platform/Http/RedirectPolicy.h"
#include "Platform/Url/Url.h"

namespace tervix::platform {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How soon a cancellable transfer notices that it was cancelled.
constexpr milliseconds kCancelCheck{20};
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
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        std::vector<tcp::endpoint> endpoints;
        for (const addrinfo* item = found; rc == 0 && item != nullptr; item = item->ai_next) {
            if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
            tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
            endpoint.resize(item->ai_addrlen);
            endpoints.push_back(endpoint);
        }
        if (found != nullptr) ::freeaddrinfo(found);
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

// One request to one URL on a connection of its own, no redirect followed. Every step runs the
// context until the step completes or a limit passes, so each limit holds wherever it falls.
class Hop {
public:
    Hop(const HttpRequest& request, std::optional<SteadyClock::time_point> deadline)
        : request_(request), deadline_(deadline), socket_(context_) {}

    HopResult run(const Url& url) {
        const std::string host = bareHost(url.host);
        std::vector<tcp::endpoint> endpoints;
        if (const StepEnd end = lookUp(host, url.effectivePort(), endpoints); end != StepEnd::Done) return ended(end);
        if (const StepEnd end =
                step([&](auto handler) { asio::async_connect(socket_, endpoints, std::move(handler)); });
            end != StepEnd::Done) {
            return ended(end);
        }
        socket_.set_option(tcp::no_delay(true), error_);
        if (url.scheme != "https") return exchangeOver(socket_, url);

        ssl::context tls(ssl::context::tls_client);
        tls.set_default_verify_paths(error_);
        if (error_) return transportError(error_.message());
        ssl::stream<tcp::socket&> stream(socket_, tls);
        stream.set_verify_mode(ssl::verify_peer, error_);
        stream.set_verify_callback(ssl::host_name_verification(host), error_);
        error_code notAddress;
        (void)asio::ip::make_address(host, notAddress);
        // SNI names hosts only; an address is checked against the certificate all the same.
        if (notAddress && SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
            return transportError("could not set the TLS server name");
        }
        if (const StepEnd end =
                step([&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); });
            end != StepEnd::Done) {
            return ended(end);
        }
        return exchangeOver(stream, url);
    }

private:
    template <typename Stream>
    HopResult exchangeOver(Stream& stream, const Url& url) {
        std::string target = url.path.empty() ? "/" : url.path;
        if (url.query) target += "?" + *url.query;
        const bool post = request_.method == HttpMethod::Post;
        http::request<http::string_body> message(post ? http::verb::post : http::verb::get, target, 11);
        message.set(http::field::host, url.port ? url.host + ":" + std::to_string(*url.port) : url.host);
        message.set(http::field::accept, "*/*");
        for (const auto& [name, value] : request_.headers)
            message.insert(boost::beast::string_view(name), boost::beast::string_view(value));
        if (post) message.body() = request_.body;
        message.prepare_payload();

        http::request_serializer<http::string_body> serializer(message);
        while (!serializer.is_done()) {
            if (const StepEnd end =
                    step([&](auto handler) { http::async_write_some(stream, serializer, std::move(handler)); });
                end != StepEnd::Done) {
                return ended(end);
            }
        }

        http::response_parser<http::string_body> parser;
        parser.header_limit(kMaxHeaderBytes);
        parser.body_limit(request_.maxBodyBytes);
        parser.eager(true);
        // The bytes are read as they come and fed to the parser, so that every read, even one
        // of a header that arrives a byte at a time, counts as progress for the idle time-out.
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
        if (deadline_ && now >= *deadline_) return StepEnd::Expired;
        if (now >= idleLimit) return StepEnd::TimedOut;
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
            case StepEnd::Expired: {
                HopResult hop;
                hop.response.outcome = HttpOutcome::DeadlineExpired;
                return hop;
            }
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
