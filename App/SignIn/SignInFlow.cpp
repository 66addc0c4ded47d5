#include "App/SignIn/SignInFlow.h"

#include <map>
#include <vector>

#include "App/Common/Globals.h"
#include "App/SignIn/KeychainStore.h"
#include "Platform/Browser/Browser.h"
#include "Platform/Host/Host.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"

namespace tervix::app {
namespace {

namespace json = platform::json;
using platform::QueryItem;
using platform::UrlComponents;

// A tick every 2 s; pollOnce cancels a request still running from the last tick, so each request
// has until the next tick rather than the full 10 s timeout.
constexpr std::chrono::milliseconds kPollInterval{2000};
constexpr std::chrono::milliseconds kPollTimeout{10000};
// ioreg answers at once; the bound only keeps a hung tool from freezing the caller.
constexpr std::chrono::milliseconds kIoregWait{10000};

const platform::Logger& logger() {
    static const platform::Logger instance("dev.tervix.setup", "sign-in");
    return instance;
}

std::string_view trim(std::string_view text, std::string_view characters) {
    const size_t first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string trimSlashes(std::string_view text) {
    return std::string(trim(text, "/"));
}

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// A missing member and a non-string member both give "".
std::string stringMember(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// apiURL_ starts from kApiUrl() and changes only when begin is given a URL.
SignInFlow::SignInFlow(platform::AsyncHttpClient& client) : client_(client), apiURL_(kApiUrl()) {}

SignInFlow::~SignInFlow() {
    // Stops the request and the timer so neither outlives the flow.
    if (pollTask_) pollTask_->cancel();
    if (pollTimer_) platform::RunLoop::main().cancelTimer(*pollTimer_);
}

SignInFlow& SignInFlow::shared() {
    // Lives for the whole process; held by a shared pointer so timers and polls can hold it weakly.
    static const std::shared_ptr<SignInFlow> instance = make(platform::AsyncHttpClient::shared());
    return *instance;
}

// Owned by a shared pointer from the start: weak_from_this gives an empty weak pointer for an
// object not owned that way, and its timer would then never poll.
std::shared_ptr<SignInFlow> SignInFlow::make(platform::AsyncHttpClient& client) {
    return std::make_shared<SignInFlow>(client);
}

void SignInFlow::begin(const std::string& tool, const std::optional<std::string>& apiURL,
                       const std::optional<std::string>& tenantSlug) {
    // Without apiURL the URL of the previous begin stays in use.
    if (apiURL) apiURL_ = *apiURL;
    signInPage_.reset();
    // From the kernel's cryptographic generator: the nonce alone ties a callback to this sign-in.
    const std::string nonce = platform::host::randomUUID();
    // Replacing the nonce makes polls and callbacks of any earlier sign-in fail their nonce check.
    pendingNonce_ = nonce;
    // An empty hardware UUID is still sent when ioreg gives nothing.
    const std::string uuid = hardwareUUID();
    const std::string base = resolveFrontendURL(tenantSlug, apiURL_);

    auto page = UrlComponents::parse(trimSlashes(base));
    if (!page) {
        logger().error("Could not construct sign-in URL from %{public}s", platform::url::loggable(base));
        return;
    }
    // Any path and query of the front-end URL are replaced.
    page->path = "/auth/desktop";
    page->queryItems = std::vector<QueryItem>{{"nonce", nonce},
                                              {"tool", tool},
                                              {"platform", "mac"},
                                              {"hardware_uuid", uuid},
                                              {"hostname", platform::host::processHostName()},
                                              {"os_version", platform::host::osVersionString()}};
    UrlComponents withoutQuery = *page;
    withoutQuery.queryItems.reset();
    // The query is left out of the log so the nonce and hardware UUID never reach it.
    logger().info("Opening browser for sign-in: tool=%{public}s url=%{public}s", tool, withoutQuery.text());
    std::string error;
    signInPage_ = platform::browser::openPrivately(page->text(), error);
    if (!signInPage_) logger().error("Could not open the sign-in page privately: %{public}s", error);
    startPolling(tool, nonce);
}

void SignInFlow::startPolling(const std::string& tool, const std::string& nonce) {
    platform::RunLoop& loop = platform::RunLoop::main();
    // Only one timer runs: a new sign-in cancels the previous one's.
    if (pollTimer_) loop.cancelTimer(*pollTimer_);
    const std::weak_ptr<SignInFlow> weak = weak_from_this();
    // The timer holds a weak pointer and copies of tool and nonce, so it never keeps the flow
    // alive and each tick polls for the nonce it was made with.
    pollTimer_ = loop.addRepeatingTimer(kPollInterval, [weak, tool, nonce] {
        if (const auto flow = weak.lock()) flow->pollOnce(tool, nonce);
    });
}

void SignInFlow::pollOnce(const std::string& tool, const std::string& nonce) {
    // A tick left over from an earlier or cancelled sign-in does nothing.
    if (!pendingNonce_ || *pendingNonce_ != nonce) return;
    // The base URL as it is now: the completion runs on another thread while begin may change
    // apiURL_ on this one, so it works from this copy.
    const std::string apiURL = apiURL_;
    auto url = platform::Url::parse(trimSlashes(apiURL));
    // http(s) with a host only: another scheme must never make a local file a poll answer.
    if (!url) return;
    url->path = "/api/v1/auth/desktop/poll/";
    url->fragment.reset();
    const platform::Url pollUrl = url->settingQueryItem("nonce", nonce);

    if (pollTask_) pollTask_->cancel();
    platform::HttpRequest request;
    request.url = pollUrl.text();
    request.timeout = kPollTimeout;
    const std::weak_ptr<SignInFlow> weak = weak_from_this();
    auto toMain = platform::RunLoop::main().poster();
    pollTask_ =
        client_.send(std::move(request), [weak, tool, nonce, apiURL, toMain](const platform::HttpResponse& response) {
            if (weak.expired()) return;
            // An incomplete, non-200 or empty answer just means not signed in yet; the next tick
            // asks again.
            if (!response.completed() || response.status != 200 || response.body.empty()) return;
            const auto body = json::parseObject(response.body);
            if (!body) return;
            const std::string token = stringMember(*body, "token");
            // A token that could never be sent as a header counts as none yet.
            if (token.empty() || !platform::isSafeHeaderValue(token)) return;
            const auto apiMember = body->find("api_url");
            // The answer may name its own API URL; otherwise the URL this poll was sent to is kept
            // with the credential.
            const std::string answerApi =
                apiMember != body->end() && apiMember->is_string() ? apiMember->get<std::string>() : apiURL;
            UrlComponents callback;
            callback.scheme = "tervix";
            callback.host = "auth";
            callback.path = "/callback";
            callback.queryItems = std::vector<QueryItem>{{"nonce", nonce},
                                                         {"token", token},
                                                         {"tool", tool},
                                                         {"tenant", stringMember(*body, "tenant")},
                                                         {"user_email", stringMember(*body, "user_email")},
                                                         {"api_url", answerApi}};
            // The answer is handled as a callback URL on the main loop, so a polled token passes
            // the same nonce and header checks as one opened from the browser.
            toMain([weak, text = callback.text()] {
                if (const auto flow = weak.lock()) flow->handle(text);
            });
        });
}

bool SignInFlow::handle(std::string_view url) {
    const auto components = UrlComponents::parse(url);
    if (!components) {
        // Only a URL that still names the callback is reported; anything else is not ours.
        if (!url.starts_with("tervix://auth/") || url.find("/callback") == std::string_view::npos) return false;
        logger().error("sign-in callback had no query items");
        return false;
    }
    if (components->scheme != "tervix" || components->host != "auth" || !components->path.ends_with("/callback"))
        return false;
    if (!components->queryItems || components->queryItems->empty()) {
        logger().error("sign-in callback had no query items");
        return false;
    }
    // A name given twice counts with its first value, so a later repeat cannot override it.
    std::map<std::string, std::string> items;
    for (const QueryItem& item : *components->queryItems)
        items.emplace(item.name, item.value.value_or(""));
    const auto get = [&](const char* name) -> std::optional<std::string> {
        const auto it = items.find(name);
        if (it == items.end()) return std::nullopt;
        return it->second;
    };

    const auto nonce = get("nonce");
    // A callback is accepted only while a sign-in is pending and only for its nonce; after success
    // cancel clears it, so replaying the same URL is rejected.
    if (!nonce || !pendingNonce_ || *nonce != *pendingNonce_) {
        logger().error("sign-in nonce mismatch — ignoring callback");
        return false;
    }
    // A callback without a tool is stored as "connect", the application's own sign-in.
    const std::string tool = get("tool").value_or("connect");
    const std::string token = get("token").value_or("");
    if (token.empty()) {
        logger().error("sign-in callback had empty token");
        return false;
    }
    // The token becomes the X-Tvx-Key of every later call: a CR, LF or NUL would add lines.
    if (!platform::isSafeHeaderValue(token)) {
        logger().error("sign-in callback token holds CR, LF or NUL — ignoring callback");
        return false;
    }
    KeychainStore::ToolCredential credential;
    credential.token = token;
    // Missing members fall back: api_url to the flow's current URL, the others to "".
    credential.apiURL = get("api_url").value_or(apiURL_);
    credential.tenantSlug = get("tenant").value_or("");
    credential.userEmail = get("user_email").value_or("");
    credential.agentSlug = get("agent_slug").value_or("");
    try {
        if (!KeychainStore::save(tool, credential)) {
            logger().error("Keychain save failed: %{public}s", std::string("the item could not be written"));
            return false;
        }
    } catch (const KeychainStore::KeychainError& error) {
        logger().error("Keychain save failed: %{public}s",
                       std::string(error.what()) + " (status " + std::to_string(error.status()) + ")");
        return false;
    }
    logger().info("saved %{public}s credentials for %{public}s @ %{public}s", tool, credential.userEmail,
                  credential.tenantSlug);
    // cancel runs only after a successful save, so a failed save leaves the sign-in pending and
    // the next poll brings the same answer again.
    cancel();
    platform::NotificationCenter::defaultCenter().post(std::string(signedInNotification), {{"tool", tool}});
    return true;
}

void SignInFlow::cancel() {
    // Clearing the nonce first makes any completion already in flight end in a rejected callback.
    pendingNonce_.reset();
    signInPage_.reset();
    if (pollTask_) pollTask_->cancel();
    pollTask_.reset();
    if (pollTimer_) platform::RunLoop::main().cancelTimer(*pollTimer_);
    pollTimer_.reset();
}

std::string SignInFlow::hardwareUUID() {
    const auto run = platform::tools::runTool(platform::tools::programFor(platform::tools::kIoreg),
                                              {"-rd1", "-c", "IOPlatformExpertDevice"}, kIoregWait);
    if (!run.started || run.timedOut || !platform::text::isValidUtf8(run.output)) return "";
    // The first line holding IOPlatformUUID and an "=" wins; the text after its first "=" is
    // trimmed of whitespace, then of quotes. Example: the line "IOPlatformUUID" = "1234-AB" gives
    // 1234-AB.
    std::string_view rest = run.output;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t equals = line.find('=');
        if (line.find("IOPlatformUUID") == std::string_view::npos || equals == std::string_view::npos) continue;
        return std::string(trim(trim(line.substr(equals + 1), kWhitespace), "\""));
    }
    return "";
}

std::string SignInFlow::resolveFrontendURL(const std::optional<std::string>& tenantSlug, const std::string& apiURL) {
    const std::string slug(trim(tenantSlug.value_or(""), kWhitespace));
    // A slug holding "://" is taken as the full front-end URL, trimmed of slashes.
    if (slug.find("://") != std::string::npos) return trimSlashes(slug);
    std::string api = trimSlashes(apiURL);
    const AppSettings& settings = appSettings();
    if (!settings.hostedApiHost.empty() && api.find(settings.hostedApiHost) != std::string::npos) {
        if (slug.empty()) return settings.defaultWebSignIn;
        return "https://" + slug + "." + settings.hostedWebDomain;
    }
    const auto parsed = UrlComponents::parse(api);
    // Text that does not parse or has no host is returned as given, trimmed of slashes.
    if (!parsed || parsed->host.empty()) return api;
    std::string host = parsed->host;
    if (host.starts_with("api.")) host.erase(0, 4);
    std::string out = (parsed->scheme.empty() ? std::string("https") : parsed->scheme) + "://" + host;
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    return out;
}

}  // namespace tervix::app
