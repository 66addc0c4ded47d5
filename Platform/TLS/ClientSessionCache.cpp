#include "Platform/TLS/ClientSessionCache.h"

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tervix::platform::ssl {
namespace {

struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
};
using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

// Past this many hosts a new one displaces another: the relay talks to a few AI services,
// so the bound only matters against a flood of names.
constexpr size_t kMaxHosts = 1024;

// A server hands out a few sessions per full handshake (two is common) and may hand out none
// on a resumed one, so a host keeps the newest few rather than only the last.
constexpr size_t kSessionsPerHost = 4;

struct Sessions {
    std::mutex mutex;
    std::map<std::pair<const SSL_CTX*, std::string>, std::deque<Session>> byHost;
};

bool expired(SSL_SESSION* session, std::int64_t now) {
    return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) <= now;
}

Sessions& sessions() {
    // Never freed: connections of any thread may still hand over sessions during exit.
    static auto* const all = new Sessions();
    return *all;
}

int keepSession(SSL* ssl, SSL_SESSION* session) {
    const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (host == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
    // A copy: the connection's own session is marked spent when it ends without a close_notify,
    // as a relayed connection often does.
    Session copy(SSL_SESSION_dup(session));
    if (!copy) return 0;
    auto& all = sessions();
    std::lock_guard lock(all.mutex);
    auto key = std::make_pair<const SSL_CTX*, std::string>(SSL_get_SSL_CTX(ssl), host);
    if (all.byHost.size() >= kMaxHosts && !all.byHost.contains(key)) all.byHost.erase(all.byHost.begin());
    auto& kept = all.byHost[std::move(key)];
    kept.push_back(std::move(copy));
    if (kept.size() > kSessionsPerHost) kept.pop_front();
    return 0;  // the connection keeps its reference
}

}  // namespace

void enableSessionResumption(SSL_CTX* context) {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, keepSession);
}

void offerSession(SSL* ssl, const std::string& host) {
    Session session;
    {
        auto& all = sessions();
        std::lock_guard lock(all.mutex);
        const auto found = all.byHost.find({SSL_get_SSL_CTX(ssl), host});
        if (found == all.byHost.end()) return;
        auto& kept = found->second;
        const std::int64_t now = std::time(nullptr);
        std::erase_if(kept, [now](const Session& old) { return expired(old.get(), now); });
        if (kept.empty()) {
            all.byHost.erase(found);
            return;
        }
        // The newest first. A TLS 1.3 session is spent on use while others are left; the last
        // one is offered again rather than spent, as a server that hands out nothing on a
        // resumed connection would otherwise cost every other connection a full handshake.
        if (kept.size() > 1 && SSL_SESSION_get_protocol_version(kept.back().get()) >= TLS1_3_VERSION) {
            session = std::move(kept.back());
            kept.pop_back();
        } else {
            // A copy, which a connection ending without close_notify may mark spent.
            session.reset(SSL_SESSION_dup(kept.back().get()));
        }
    }
    if (session) (void)SSL_set_session(ssl, session.get());  // takes a reference of its own
}

}  // namespace tervix::platform::ssl
