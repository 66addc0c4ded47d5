/*
 * Runs one request through libcurl's multi interface, one hop per URL under followRedirects, with
 * a loop of its own that checks cancellation, the idle time-out and the deadline between polls.
 * Each hop makes fresh easy and multi handles and points the body, header and progress callbacks
 * at a Transfer on its stack. The callbacks keep the body and stamp lastActivity, and the loop
 * reads that stamp to slide the idle limit. Once curl reports nothing running, the hop turns
 * curl's result into an error, a body-cap error or a completed response with status and redirect
 * URL.
 */
#include "Platform/Http/CurlHttpTransport.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "Platform/Http/RedirectPolicy.h"
#include "Platform/Url/Url.h"

namespace tervix::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loop wakes at least this often even when curl asks for no earlier wake-up.
constexpr milliseconds kLongestPoll{1000};

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Removes the easy handle from the multi handle before either is cleaned up.
class Attachment {
public:
    Attachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
    ~Attachment() { curl_multi_remove_handle(multi_, easy_); }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

private:
    CURLM* multi_;
    CURL* easy_;
};

struct Transfer {
    std::string body;
    size_t maxBodyBytes = 0;
    bool overCap = false;
    SteadyClock::time_point lastActivity;
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
};

// The cap test subtracts rather than adds: body.size() never passes maxBodyBytes, because a piece
// is appended only when it fits, so the difference cannot wrap. With a cap of 10 and 8 bytes kept,
// a 3-byte piece sets overCap, while a 2-byte piece fills the body to exactly 10.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    // Past the cap the transfer ends here, before the piece is kept: taking no bytes makes curl
    // abort with a write error.
    if (length > transfer->maxBodyBytes - transfer->body.size()) {
        transfer->overCap = true;
        return 0;
    }
    transfer->body.append(data, length);
    transfer->lastActivity = SteadyClock::now();
    return length;
}

// The header bytes are not kept, since status and Location are read from the handle afterwards.
// Returning the full count lets curl go on, and any other count would abort the transfer.
size_t onHeader(char*, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = SteadyClock::now();
    return size * count;
}

// Progress in either direction counts as activity for the idle time-out.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    if (down != transfer->lastDown || up != transfer->lastUp) {
        transfer->lastDown = down;
        transfer->lastUp = up;
        transfer->lastActivity = SteadyClock::now();
    }
    return 0;
}

HeaderList buildHeaders(const HttpRequest& request) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += ": ";
        line += value;
        // On a failed append the list built so far is kept, so that header is dropped rather than
        // the list being lost.
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    }
    // A POST waits for no "100 Continue" that some servers never send.
    if (request.method == HttpMethod::Post) {
        // "Expect:" with no value makes curl send no Expect header at all.
        if (curl_slist* next = curl_slist_append(list, "Expect:")) list = next;
    }
    return HeaderList(list);
}

// One request to `url`, no redirect followed.
HopResult performHop(const HttpRequest& request, const std::string& url,
                     std::optional<SteadyClock::time_point> deadline) {
    EasyHandle easy(curl_easy_init());
    MultiHandle multi(curl_multi_init());
    if (!easy || !multi) return transportError("could not create an HTTP transfer");
    CURL* handle = easy.get();
    Transfer transfer;
    transfer.maxBodyBytes = request.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    const HeaderList headers = buildHeaders(request);

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are left to followRedirects; CURLINFO_REDIRECT_URL still reports where one points.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals are not used for curl's time-outs, which a multithreaded program needs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 has curl check that the certificate names the host.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // errorText, headers and transfer are locals that curl points into, so they must outlive the
    // transfer.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    // An answer whose announced length passes the cap is refused before its body is read.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
    if (request.method == HttpMethod::Post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // curl reads the body in place, without a copy, and request outlives the hop.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    // Idle time counts from the start of the hop, so a peer that never answers still times out.
    transfer.lastActivity = SteadyClock::now();
    // The attachment is declared after the handles, so it is destroyed first. On every return the
    // easy handle is removed from the multi handle before either is cleaned up.
    Attachment attachment(multi.get(), handle);
    int running = 1;
    while (true) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return transportError("HTTP transfer failed");
        if (running == 0) break;
        if (request.cancelled && request.cancelled->load()) return transportError(kRequestCancelledText);
        const auto now = SteadyClock::now();
        const auto idleLimit = transfer.lastActivity + request.timeout;
        switch (passedLimit(now, idleLimit, deadline)) {
            case PassedLimit::Deadline:
                return deadlineExpired();
            case PassedLimit::Idle:
                return transportError(kRequestTimedOutText);
            case PassedLimit::None:
                break;
        }
        // The loop wakes at the nearest limit. For example, with the idle limit 3.2 s away and the
        // deadline 0.5 s away, it polls for 500 ms.
        auto wakeAt = std::min(idleLimit, now + kLongestPoll);
        if (deadline) wakeAt = std::min(wakeAt, *deadline);
        if (request.cancelled) wakeAt = std::min(wakeAt, now + kCancelCheck);
        // The wait is rounded up so the loop does not wake just short of a limit, and held to at
        // least 1 ms so a limit already due does not spin. A gap of 0.3 ms becomes a 1 ms wait.
        const auto wait = std::chrono::ceil<milliseconds>(wakeAt - now);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 1)),
                        nullptr);
    }

    CURLcode result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &pending)) {
        // Every queued message is drained, but only this handle's done message sets the result.
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) result = message->data.result;
    }
    // overCap is tested before the result, because onBody's refusal shows up as a write error.
    if (transfer.overCap || result == CURLE_FILESIZE_EXCEEDED)
        return transportError(bodyTooLargeText(request.maxBodyBytes));
    if (result != CURLE_OK) return transportError(errorText[0] != '\0' ? errorText : curl_easy_strerror(result));

    HopResult hop;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    // The text is owned by the handle, so it is copied into the hop before the handle is freed.
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        hop.location = location;
    }
    hop.response.outcome = HttpOutcome::Completed;
    hop.response.status = static_cast<int>(status);
    hop.response.body = std::move(transfer.body);
    return hop;
}

}  // namespace

// curl_global_init runs once, before any handle is made, even when transports are built on several
// threads.
CurlHttpTransport::CurlHttpTransport() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpResponse CurlHttpTransport::exchange(const HttpRequest& request) {
    // An invalid URL never reaches curl. The deadline is fixed once, so it spans every hop.
    if (!url::isValid(request.url)) return transportError("unsupported URL").response;
    std::optional<SteadyClock::time_point> deadline;
    if (request.deadline) deadline = SteadyClock::now() + *request.deadline;

    return followRedirects(request, [&](const std::string& url) { return performHop(request, url, deadline); });
}

}  // namespace tervix::platform
