#include "Platform/TLS/TLSServerContext.h"

#include "Platform/TLS/OpenSsl.h"

namespace tervix::platform::ssl {
namespace {

Context makeServerContext() {
    Context context(SSL_CTX_new(TLS_server_method()));
    if (!context) return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    // Resumption off on both roads: no tickets (TLS 1.2 and 1.3) and no server-side cache.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(context.get(), 0);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

}  // namespace

SSL_CTX* serverContext() {
    // Built once and never freed: sessions of any thread may still use it during exit.
    static SSL_CTX* const shared = makeServerContext().release();
    return shared;
}

}  // namespace tervix::platform::ssl
