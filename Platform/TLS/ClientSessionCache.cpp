#include "Platform/TLS/ClientSessionCache.h"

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

struct Sessions {
    std::mutex mutex;
    std::map<std::pair<const SSL_CTX*, std::string>, Session> byHost;
};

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
    all.byHost.insert_or_assign(std::move(key), std::move(copy));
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
        if (SSL_SESSION_get_protocol_version(found->second.get()) >= TLS1_3_VERSION) {
            session = std::move(found->second);
            all.byHost.erase(found);
        } else if (SSL_SESSION_up_ref(found->second.get()) == 1) {
            session.reset(found->second.get());
        }
    }
    if (session) (void)SSL_set_session(ssl, session.get());  // takes a reference of its own
}

}  // namespace tervix::platform::ssl
