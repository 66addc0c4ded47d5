/*
 * Fetches the tenant's catalog from the control plane and writes it to a shared file for the
 * extensions. Every sync runs on one serial queue: start queues one sync and then arms a repeating
 * timer, syncOnce queues a single sync, and syncBlocking waits for one. Queued work holds the
 * syncer only weakly, so ticks after it is gone do nothing. Each sync resolves a credential, sends
 * one request with the configured limits, checks the reply's shape and replaces the file whole.
 */
#include "App/Provisioning/CatalogSyncer.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "App/Common/Globals.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/SignIn/KeychainStore.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Url/Url.h"

namespace tervix::app {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;

// TERVIX_CATALOG_DEADLINE_MS may replace the 120-second deadline with a positive whole number of
// milliseconds. Values such as "abc", "0", "-5" or "500ms" fall back to the default.
std::chrono::milliseconds CatalogSyncer::defaultDeadline() {
    constexpr std::chrono::milliseconds kDeadline{120000};
    const auto text = platform::environment().get("TERVIX_CATALOG_DEADLINE_MS");
    if (!text) return kDeadline;
    int ms = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (error != std::errc() || end != text->data() + text->size() || ms < 1) return kDeadline;
    return std::chrono::milliseconds(ms);
}

std::shared_ptr<CatalogSyncer> CatalogSyncer::init() {
    return init(Options{});
}

std::shared_ptr<CatalogSyncer> CatalogSyncer::init(const Options& options) {
    // The syncer must be owned by a shared_ptr, because weakSync relies on weak_from_this, which
    // gives an empty pointer for an object not owned that way.
    return std::shared_ptr<CatalogSyncer>(new CatalogSyncer(options));
}

CatalogSyncer::CatalogSyncer(const Options& options)
    : queue(platform::DispatchQueue::serial("dev.tervix.catalog-sync")), options_(options) {}

CatalogSyncer::~CatalogSyncer() = default;

std::function<void()> CatalogSyncer::weakSync() {
    return [weak = weak_from_this()] {
        // lock fails once the last owner is gone, so a queued sync or timer tick after that does
        // nothing.
        if (const auto self = weak.lock()) self->runSync();
    };
}

void CatalogSyncer::start() {
    // The first sync is queued before the timer is armed, so it does not wait a whole interval.
    syncOnce();
    platform::Scheduler& scheduler = options_.scheduler != nullptr ? *options_.scheduler : platform::realScheduler();
    auto repeating = std::make_unique<platform::DispatchTimer>(
        queue, std::chrono::duration_cast<std::chrono::milliseconds>(intervalSeconds), weakSync(), scheduler);
    repeating->start();
    timer = std::move(repeating);
}

void CatalogSyncer::syncOnce() {
    queue->async(weakSync());
}

bool CatalogSyncer::syncBlocking() {
    // Captures this directly rather than weakly, since the caller waits for the sync to finish.
    return queue->sync([this] { runSync(); });
}

std::optional<CatalogSyncer::Credential> CatalogSyncer::resolveCredential() const {
    const auto file = fs::readSharedFile(paths::hostPath(ManagedConfigBridge::kEnrollConfigPath), logger);
    // The managed enrolment config wins when it holds a non-empty api_key, and an empty or missing
    // api_url then falls back to kApiUrl().
    if (const auto config = file.text ? json::parseObject(*file.text) : std::nullopt) {
        const auto key = json::getString(*config, "api_key");
        if (key && !key->empty()) {
            auto url = json::getString(*config, "api_url");
            return Credential{*key, url && !url->empty() ? *url : kApiUrl()};
        }
    }
    // The first account holding a credential decides, usable or not.
    for (const char* account : {"claude-code", "claude-cowork", "connect"}) {
        const auto credential = KeychainStore::load(account);
        if (!credential) continue;
        // A stored legacy key is used whenever present, even an empty one, and the token only
        // otherwise. An empty result ends the search with no credential.
        std::string key = credential->legacyApiKey.value_or(credential->token);
        if (key.empty()) return std::nullopt;
        return Credential{std::move(key), credential->apiURL.empty() ? kApiUrl() : credential->apiURL};
    }
    return std::nullopt;
}

void CatalogSyncer::runSync() {
    const auto credential = resolveCredential();
    if (!credential) {
        logger.notice(
            "No tenant credential (keychain or managed config) — skipping catalog sync (extension uses baseline)");
        return;
    }
    // Appended as written: a base ending in "/" gives "//", which the control plane accepts.
    const auto url = platform::Url::parse(credential->baseURL + kCatalogEndpoint);
    if (!url) {
        logger.error("Bad apiURL: %{public}s", platform::url::loggable(credential->baseURL));
        return;
    }
    platform::HttpRequest request;
    request.url = url->text();
    request.headers = {{"X-Tvx-Key", credential->key}};
    request.timeout = options_.requestTimeout;
    request.deadline = options_.deadline;
    request.maxBodyBytes = options_.maxBodyBytes;
    platform::HttpTransport& transport =
        options_.transport != nullptr ? *options_.transport : platform::defaultHttpTransport();
    // The queue waits here for the exchange; the request's time-out or its deadline ends the wait.
    const auto reply = transport.send(request);
    // A transport failure logs twice, first its reason and then status 0. A completed reply with a
    // non-200 status or an empty body logs only its status.
    if (!reply.completed()) logger.error("Catalog fetch failed: %{public}s", reply.failureText());
    if (!reply.completed() || reply.status != 200 || reply.body.empty()) {
        logger.error("Catalog fetch returned status %{public}ld", reply.completed() ? reply.status : 0);
        return;
    }
    const auto parsed = json::parseObject(reply.body);
    const json::Value* entries = parsed ? json::getArray(*parsed, "entries") : nullptr;
    // The body must be an object whose "entries" is a non-empty array of objects. For example
    // {"entries": []} or {"entries": [1]} is rejected, and the existing file is left as it was.
    const bool shaped =
        entries != nullptr && !entries->empty() &&
        std::all_of(entries->begin(), entries->end(), [](const json::Value& e) { return e.is_object(); });
    if (!shaped) {
        logger.error("Catalog response did not parse as expected JSON shape");
        return;
    }
    // The reply body is written as received, not re-serialised, so the file keeps the server's
    // exact text.
    write(reply.body, entries->size());
}

void CatalogSyncer::write(const std::string& body, size_t entryCount) {
    // The shared folder's writer creates the folder (0755) and checks who owns it, and replaces
    // the file whole, so the extensions never read half a catalog or one a stranger planted.
    if (!fs::writeSharedFile(paths::hostPath(kCatalogPath), body, 0644, logger)) {
        logger.error("Catalog write failed: %{public}s", "the shared state folder is missing or not trusted");
        return;
    }
    logger.notice("Catalog synced — %{public}ld entries → %{public}s", entryCount, kCatalogPath);
}

}  // namespace tervix::app
