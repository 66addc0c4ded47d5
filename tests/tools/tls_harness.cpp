// Accepts TCP connections on a loopback port, wraps each as a claimed app-proxy TCP flow and
// ends its TLS in ServerTLS, as the intercepted flow does. Prints one line per event:
//   <n> handshake-complete | client-rejected | plaintext-end | closed | relay-read <bytes>
// The client's plaintext of connection n goes to <out>/request-<n>.bin; once a whole request
// (head and Content-Length body) has arrived, the response file is sent back as plaintext.
//
// tls_harness (--cert leaf.pem --key leaf.key [--chain chain.pem] | --from-ca HOST) --response resp.http
//             --out DIR --port-file FILE [--count N] [--max-seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/NEAppProxyTCPFlow.h"
#include "Platform/TLS/PEMFiles.h"
#include "ProxyExtension/CA/TervixCA.h"
#include "ProxyExtension/Flows/ServerTLS.h"
#include "tests/tools/HarnessOptions.h"

namespace {

using namespace tervix;
using platform::Bytes;

std::mutex printLock;

void event(int connection, const std::string& what) {
    std::lock_guard lock(printLock);
    std::cout << connection << " " << what << std::endl;
}

std::optional<ServerIdentity> loadIdentity(const std::map<std::string, std::string>& options) {
    // "--from-ca HOST": a leaf for HOST from the device certificate authority, which writes
    // its ca.pem to the shared state folder (below TERVIX_SANDBOX_ROOT when set).
    if (const auto host = harness::option(options, "from-ca"); !host.empty()) {
        static TervixCA authority([](const platform::Logger&) { return std::nullopt; });
        if (authority.ensureCA()) return std::nullopt;
        auto identity = authority.secIdentity(host);
        if (!identity) return std::nullopt;
        return ServerIdentity::from(**identity);
    }
    ServerIdentity identity;
    auto leaf = platform::ssl::readCertificates(harness::option(options, "cert"));
    identity.key = platform::ssl::readPrivateKey(harness::option(options, "key"));
    if (leaf.empty() || !identity.key) return std::nullopt;
    identity.leaf = std::move(leaf.front());
    if (const auto chain = harness::option(options, "chain"); !chain.empty())
        identity.chain = platform::ssl::readCertificates(chain);
    return identity;
}

// True once `request` holds a head and as many body bytes as its Content-Length says.
bool requestComplete(const std::string& request) {
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string head = request.substr(0, headEnd);
    for (char& c : head)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
    return request.size() >= headEnd + 4 + length;
}

// Collects one connection's plaintext, asking for more each time it has taken the last, and
// answers once the whole request is there.
class RequestReader : public std::enable_shared_from_this<RequestReader> {
public:
    RequestReader(int number, std::weak_ptr<ServerTLS> terminator, std::string response, std::string requestFile,
                  std::promise<void>& done)
        : number_(number),
          terminator_(std::move(terminator)),
          response_(std::move(response)),
          requestFile_(std::move(requestFile)),
          done_(done) {}

    void next() {
        if (auto terminator = terminator_.lock())
            terminator->readPlaintext([self = shared_from_this()](std::optional<Bytes> bytes) { self->take(bytes); });
    }

private:
    void take(const std::optional<Bytes>& bytes) {
        auto terminator = terminator_.lock();
        if (!bytes) {
            (void)platform::fs::replaceFile(requestFile_, request_, 0644);
            event(number_, "plaintext-end");
            if (terminator) terminator->close();
            event(number_, "closed");
            done_.set_value();
            return;
        }
        request_.append(bytes->begin(), bytes->end());
        if (!answered_ && requestComplete(request_) && terminator) {
            answered_ = true;
            terminator->sendPlaintext(Bytes(response_.begin(), response_.end()));
        }
        next();
    }

    const int number_;
    const std::weak_ptr<ServerTLS> terminator_;
    const std::string response_;
    const std::string requestFile_;
    std::promise<void>& done_;
    std::string request_;
    bool answered_ = false;
};

// One connection, start to end; returns when the terminator is closed or the relay is done.
void serve(int number, platform::UniqueFd client, const std::map<std::string, std::string>& options) {
    auto flow =
        platform::NEAppProxyTCPFlow::make(std::move(client), platform::NWHostEndpoint{"api.example.test", "443"}, {});
    std::promise<void> opened;
    flow->open([&](auto) { opened.set_value(); });
    opened.get_future().wait();
    // The provider's first read: normally the ClientHello.
    std::promise<Bytes> first;
    flow->readData([&](std::optional<Bytes> data, auto) { first.set_value(data.value_or(Bytes())); });
    auto firstBytes = first.get_future().get();

    auto identity = loadIdentity(options);
    if (!identity) {
        event(number, "identity-unreadable");
        return;
    }
    const std::string response = platform::fs::readFile(harness::option(options, "response")).value_or("");
    const std::string requestFile = harness::option(options, "out") + "/request-" + std::to_string(number) + ".bin";

    std::promise<void> done;
    auto terminator = ServerTLS::make(flow, std::move(*identity), std::move(firstBytes),
                                      platform::Logger("dev.tervix.setup.proxymonitor", "proxy"));
    std::weak_ptr<ServerTLS> weak = terminator;
    terminator->onClientRejected = [&, number] {
        event(number, "client-rejected");
        // The relay's part: the flow is still open and unread.
        std::thread([&, number] {
            size_t total = 0;
            for (;;) {
                std::promise<std::optional<Bytes>> got;
                flow->readData([&](std::optional<Bytes> data, auto) { got.set_value(std::move(data)); });
                auto data = got.get_future().get();
                if (!data || data->empty()) break;
                total += data->size();
            }
            event(number, "relay-read " + std::to_string(total));
            flow->closeReadWithError(std::nullopt);
            flow->closeWriteWithError(std::nullopt);
            done.set_value();
        }).detach();
    };
    terminator->onHandshakeComplete = [&, number, weak] {
        event(number, "handshake-complete");
        std::make_shared<RequestReader>(number, weak, response, requestFile, done)->next();
    };
    terminator->startHandshake();
    terminator.reset();
    if (done.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The callbacks still refer to this connection's state: end the process instead.
        event(number, "timed-out");
        std::_Exit(4);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = harness::parseOptions(argc, argv);
    if (!options || harness::option(*options, "port-file").empty()) {
        std::cerr << "usage: tls_harness --cert F --key F [--chain F] --response F --out DIR --port-file F "
                     "[--count N] [--max-seconds S]\n";
        return 2;
    }
    const int count = std::stoi(harness::option(*options, "count", "1"));
    const int maxSeconds = std::stoi(harness::option(*options, "max-seconds", "120"));
    // A harness left behind by a failed script ends by itself.
    std::thread([maxSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(maxSeconds));
        std::_Exit(3);
    }).detach();

    // The identity is made once up front, so the authority's ca.pem exists before any client.
    if (!loadIdentity(*options)) {
        std::cerr << "tls_harness: no identity\n";
        return 1;
    }
    platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), 16) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::cerr << "tls_harness: no loopback port\n";
        return 1;
    }
    if (!platform::fs::replaceFile(harness::option(*options, "port-file"), std::to_string(ntohs(address.sin_port)),
                                   0644)) {
        return 1;
    }
    for (int number = 1; number <= count; ++number) {
        platform::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) return 1;
        serve(number, std::move(client), *options);
    }
    return 0;
}
