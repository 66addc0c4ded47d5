/*
 * Fetches the device's captures from the configured API, turns them into rows and a banner status,
 * and announces both through `changed`. start runs refresh once and then on a timer. refresh
 * builds the URL from the credentials and sends one request at a time, guarded by `fetching`. The
 * response handler decodes the body into rows and returns a closure that publishes them and clears
 * `fetching`. The timer and the response reach the loader only through weak copies of `self_`.
 */
#include "App/Tabs/Captures/CapturesLoader.h"

#include <algorithm>
#include <utility>

#include "App/SignIn/SignInFlow.h"
#include "Platform/Text/Trim.h"
#include "Platform/Url/Url.h"

namespace tervix::app {
namespace {

namespace text = platform::text;

// A request that keeps trickling bytes would hold `fetching` for ever; past this the whole
// request ends as timed out.
constexpr std::chrono::seconds kDeadlineBeyondTimeout{5};
constexpr std::string_view kCapturesPath = "/api/tervix/v1/endpoint/captures/";

// The key never reaches the screen, whatever text might carry it back.
std::string masked(std::string shown, const std::string& key) {
    // An empty key would be found at every position, so nothing is masked then.
    if (key.empty()) return shown;
    // The search resumes three characters on, past the inserted "***", so key "abc" turns
    // "xabcabc" into "x******".
    for (std::size_t at = shown.find(key); at != std::string::npos; at = shown.find(key, at + 3))
        shown.replace(at, key.size(), "***");
    return shown;
}

}  // namespace

CapturesLoader::CapturesLoader(Credentials credentials, Sources sources)
    : credentials(std::move(credentials)),
      sources_(std::move(sources)),
      self_(std::make_shared<CapturesLoader*>(this)) {
    // Sources left unset are filled here, so refresh calls each one without checks.
    if (!sources_.hardwareUUID) sources_.hardwareUUID = [] { return SignInFlow::hardwareUUID(); };
    if (sources_.http == nullptr) sources_.http = &platform::AsyncHttpClient::shared();
    if (sources_.clock == nullptr) sources_.clock = &platform::systemClock();
}

CapturesLoader::~CapturesLoader() = default;

void CapturesLoader::start() {
    refresh();
    replaceTimer(timer, kRefreshInterval, [weak = std::weak_ptr<CapturesLoader*>(self_)] {
        if (auto self = weak.lock()) (*self)->refresh();
    });
}

void CapturesLoader::refresh() {
    if (fetching) return;
    // A credentials callback that is unset counts as no credentials.
    const CaptureCredentials current = credentials ? credentials() : CaptureCredentials{};
    if (current.apiKey.empty() || current.apiUrl.empty()) {
        publish({}, Status::ofError(kNoCredentialsText));
        return;
    }
    const std::string uuid = sources_.hardwareUUID();
    const std::string base(text::trimmed(text::trimmed(current.apiUrl, text::kBlanksAndTabs), "/"));
    const std::string url = base + std::string(kCapturesPath) + "?hardware_uuid=" + platform::url::percentEncode(uuid) +
                            "&limit=" + std::to_string(kLimit);
    // Only an http(s) URL with a host is asked; anything else is a bad setting, shown as such.
    if (!platform::Url::parse(url)) {
        // Unlike publish, this leaves the current rows in place and does not set `fetching`.
        status = Status::ofError(masked("Bad api_url: " + base, current.apiKey));
        changed.notify();
        return;
    }

    // Set before sending and cleared only when the result is applied, so any tick or press in
    // between returns early.
    fetching = true;
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Get;
    request.url = url;
    request.headers = {{"X-Tvx-Key", current.apiKey}};
    request.timeout = sources_.timeout;
    // With the default 20 s time-out, the whole request ends after 25 s at most.
    request.deadline = sources_.timeout + std::chrono::duration_cast<std::chrono::milliseconds>(kDeadlineBeyondTimeout);
    platform::Clock* clock = sources_.clock;
    sources_.http->send(
        std::move(request), platform::RunLoop::main().poster(),
        [weak = std::weak_ptr<CapturesLoader*>(self_), clock, url,
         key = current.apiKey](const platform::HttpResponse& response) -> std::function<void()> {
            std::vector<CaptureRow> rows;
            Status outcome;
            if (!response.completed()) {
                outcome = Status::ofError(masked(response.failureText(), key));
            } else if (response.status != 200) {
                outcome = Status::ofError(masked("HTTP " + std::to_string(response.status) + " from " + url, key));
            } else if (const auto decoded = CapturesResponse::decode(response.body)) {
                // A server that ignores the limit still gets only the newest 50 shown: thousands
                // of rows would hold the window for minutes.
                const std::size_t shown = std::min(decoded->captures.size(), static_cast<std::size_t>(kLimit));
                rows.reserve(shown);
                for (std::size_t i = 0; i < shown; ++i)
                    rows.push_back(CaptureRow::from(decoded->captures[i], *clock));
                // The count is of the rows kept, not the server's own `count` field.
                outcome = rows.empty() ? Status::empty() : Status::ofCount(static_cast<std::int64_t>(rows.size()));
            } else {
                outcome = Status::ofError(kUnparsableCapturesText);
            }
            return [weak, rows = std::move(rows), outcome = std::move(outcome)]() mutable {
                const auto self = weak.lock();
                // If the loader was destroyed in the meantime, the result is dropped.
                if (!self) return;
                (*self)->publish(std::move(rows), std::move(outcome));
                (*self)->fetching = false;
            };
        });
}

void CapturesLoader::publish(std::vector<CaptureRow> newRows, Status newStatus) {
    rows = std::move(newRows);
    status = std::move(newStatus);
    changed.notify();
}

}  // namespace tervix::app
