/*
 * Scans this device for the tenant's catalogued AI apps and reports what it finds. scan reads the
 * enroll configuration, fetches and strictly decodes the app catalog, and gathers lowercased
 * running names from the workspace and from ps. It then checks each row against bundles the
 * application index can locate, executables in a folder list plus PATH, and those running names.
 * Matches become JSON objects sent in one POST whose answer is only logged. A process-wide count
 * of live report tokens lets reportsInFlight and waitForReports see reports not yet finished.
 */
#include "App/Provisioning/DeviceAppScanner.h"

#include "App/Provisioning/ManagedConfigBridge.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Host/Host.h"
#include "Platform/Http/AsyncHttpClient.h"
#include "Platform/Http/HttpTransport.h"
#include "Platform/Json/Json.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/LowerCase.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "Platform/Url/Url.h"
#include "Platform/Workspace/Workspace.h"

namespace tervix::app::DeviceAppScanner {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace paths = platform::paths;
using ManagedConfigBridge::EnrollConfig;

const platform::Logger& scanLog() {
    static const platform::Logger log("dev.tervix.setup", "app-scan");
    return log;
}

// Reports in flight. A token lives in each report's completion and counts down when that is
// gone, whatever ended the request: an answer, an error, a time-out or a cancellation.
struct InFlight {
    std::mutex mutex;
    std::condition_variable changed;
    size_t count = 0;
};
InFlight& inFlight() {
    // Never deleted, so no destructor runs for the counter or its mutex at exit.
    static auto* state = new InFlight();  // completions may run while the process exits
    return *state;
}
// Construction increments the count under the lock; destruction decrements it and wakes every
// waiter, so the count equals the number of live tokens.
struct ReportToken {
    ReportToken() {
        std::lock_guard lock(inFlight().mutex);
        ++inFlight().count;
    }
    ~ReportToken() {
        std::lock_guard lock(inFlight().mutex);
        --inFlight().count;
        inFlight().changed.notify_all();
    }
    ReportToken(const ReportToken&) = delete;
    ReportToken& operator=(const ReportToken&) = delete;
};

// Filled per catalog row by detect; empty strings are sent for fields no check filled.
struct Discovered {
    std::string bundleId;
    std::string binaryPath;
    std::string processName;
    std::string version;
    bool installed = false;
    bool running = false;
};

// When any of the six lookups yields nothing, the row is refused, and through decodeCatalog so is
// the whole catalog.
std::optional<CatalogApp> decodeRow(const json::Value& row) {
    if (!row.is_object()) return std::nullopt;
    auto name = json::getString(row, "app_name");
    auto vendor = json::getString(row, "vendor");
    auto runtime = json::getString(row, "runtime");
    auto bundles = json::getStringArray(row, "bundle_ids");
    auto processes = json::getStringArray(row, "process_names");
    auto binaries = json::getStringArray(row, "detect_binaries");
    if (!name || !vendor || !runtime || !bundles || !processes || !binaries) return std::nullopt;
    return CatalogApp{std::move(*name),    std::move(*vendor),    std::move(*runtime),
                      std::move(*bundles), std::move(*processes), std::move(*binaries)};
}

// Every member must be an array of rows, though only "apps" is used.
std::optional<std::vector<CatalogApp>> decodeCatalog(std::string_view body) {
    const auto object = json::parseObject(body);
    if (!object) return std::nullopt;
    // Stays empty unless an "apps" member exists, so a catalog without one decodes to nothing and
    // the scan is skipped. An empty "apps" array gives an empty list.
    std::optional<std::vector<CatalogApp>> apps;
    for (const auto& item : object->items()) {
        const json::Value& member = item.value();
        if (!member.is_array()) return std::nullopt;
        std::vector<CatalogApp> rows;
        for (const auto& row : member) {
            auto decoded = decodeRow(row);
            if (!decoded) return std::nullopt;
            rows.push_back(std::move(*decoded));
        }
        if (item.key() == "apps") apps = std::move(rows);
    }
    return apps;
}

std::optional<std::vector<CatalogApp>> fetchCatalog(const EnrollConfig& config, const Options& options) {
    platform::HttpRequest request;
    request.url = config.apiUrl.appendingPathComponent(kAppCatalogPath).text();
    request.headers = {{"X-Tvx-Key", config.apiKey}};
    request.timeout = options.requestTimeout;
    // The scan stops waiting here; a later answer goes with the aborted transfer.
    request.deadline = options.wait;
    platform::HttpTransport& transport =
        options.transport != nullptr ? *options.transport : platform::defaultHttpTransport();
    // Blocks the scanning thread, bounded by the request's timeout and deadline.
    const auto reply = transport.send(request);
    // The status is not looked at: only a body that decodes counts.
    if (!reply.completed()) return std::nullopt;
    return decodeCatalog(reply.body);
}

std::set<std::string> runningNames(const Options& options) {
    std::set<std::string> names;
    platform::Workspace& workspace = options.workspace != nullptr ? *options.workspace : platform::Workspace::shared();
    // Both sources are lowercased into one set, so isRunning compares without regard to case
    // against lowercased catalog names.
    for (const auto& name : workspace.runningApplicationNames()) {
        if (!name.empty()) names.insert(platform::text::lowercased(name));
    }
    namespace tools = platform::tools;
    // If ps fails to start, times out or prints invalid UTF-8, only the workspace names are used.
    const auto ps = tools::runTool(tools::programFor(tools::kPs), {"-axo", "comm="}, options.psTimeout);
    if (!ps.started || ps.timedOut || !platform::text::isValidUtf8(ps.output)) return names;
    size_t start = 0;
    while (start < ps.output.size()) {
        // A last line without a newline still counts: end falls back to the size, and start = end
        // + 1 then ends the loop.
        const size_t end = std::min(ps.output.find('\n', start), ps.output.size());
        const std::string_view line(ps.output.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        // Only the name that paths::fileName gives for the line is stored, lowercased.
        const auto name = paths::fileName(line);
        if (!name.empty()) names.insert(platform::text::lowercased(name));
    }
    return names;
}

std::optional<std::string> findBinary(const std::string& name) {
    const std::string home = paths::homeDirectory();
    // The fixed folders are searched first, then the home-relative ones, then each PATH entry in
    // order; the first executable file found wins.
    std::vector<std::string> folders{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};
    for (const char* below : {"/.local/bin", "/.npm-global/bin", "/.bun/bin", "/.claude/local", "/.deno/bin"})
        folders.push_back(home + below);
    const std::string searchPath = platform::environment().get("PATH").value_or("");
    size_t start = 0;
    while (start < searchPath.size()) {
        const size_t end = std::min(searchPath.find(':', start), searchPath.size());
        // Empty PATH entries, as in "a::b", are skipped rather than searched as the current
        // folder.
        if (end > start) folders.push_back(searchPath.substr(start, end - start));
        start = end + 1;
    }
    // The name comes from the control plane: it names a file in each folder, never a path.
    const std::string file = paths::safeFileName(name);
    for (const auto& folder : folders) {
        std::string candidate = folder;
        candidate.append("/").append(file);
        if (fs::isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::string appVersion(const std::string& location, const platform::ApplicationIndex& applications) {
    return applications.shortVersionString(location).value_or("");
}

// An unknown UUID is sent as an empty string.
std::string hardwareUUID() {
    return platform::platformUUID().value_or("");
}

// A running match: a running name equal to the catalog's, or that name followed by "/".
bool isRunning(const std::set<std::string>& running, const std::string& lowered) {
    // lower_bound lands on the first name not less than the catalog name, and every name starting
    // with it follows in set order. For "code", the names "code" and "code/x" match, but "codex"
    // does not.
    for (auto it = running.lower_bound(lowered); it != running.end() && it->starts_with(lowered); ++it) {
        if (it->size() == lowered.size() || (*it)[lowered.size()] == '/') return true;
    }
    return false;
}

std::optional<json::Value> detect(const CatalogApp& row, const std::set<std::string>& running,
                                  const platform::ApplicationIndex& applications) {
    Discovered found;
    // The first bundle identifier the index can locate wins. Its version comes from the same index
    // and is empty when the index has none.
    for (const auto& bundleId : row.bundle_ids) {
        const auto location = applications.urlForApplication(bundleId);
        if (!location) continue;
        found.bundleId = bundleId;
        found.version = appVersion(*location, applications);
        found.installed = true;
        break;
    }
    // The first catalog binary found on disk wins; either check alone marks the app installed.
    for (const auto& binary : row.detect_binaries) {
        if (const auto path = findBinary(binary)) {
            found.binaryPath = *path;
            found.installed = true;
            break;
        }
    }
    // Process names are tried before binary names, so processName records the first of either list
    // that is running.
    std::vector<const std::string*> names;
    for (const auto& name : row.process_names)
        names.push_back(&name);
    for (const auto& name : row.detect_binaries)
        names.push_back(&name);
    for (const std::string* name : names) {
        if (isRunning(running, platform::text::lowercased(*name))) {
            found.processName = *name;
            found.running = true;
            break;
        }
    }
    if (!found.installed && !found.running) return std::nullopt;
    // Installed and running gives "both", running alone gives "running", and installed alone gives
    // "installed".
    const char* detection = found.running ? (found.installed ? "both" : "running") : "installed";
    return json::Value{{"app_name", row.app_name},
                       {"vendor", row.vendor},
                       {"runtime", row.runtime},
                       {"detection", detection},
                       {"bundle_id", found.bundleId},
                       {"binary_path", found.binaryPath},
                       {"process_name", found.processName},
                       {"version", found.version}};
}

void report(const EnrollConfig& config, json::Value apps, const Options& options) {
    std::string hostName = platform::host::localizedName();
    // An empty localized name is sent as Mac.
    if (hostName.empty()) hostName = "Mac";
    const json::Value device{{"hardware_uuid", hardwareUUID()},
                             {"hostname", hostName},
                             {"os", "macOS"},
                             {"os_version", platform::host::osVersionString()}};
    platform::HttpRequest request;
    request.method = platform::HttpMethod::Post;
    request.url = config.apiUrl.appendingPathComponent(kDeviceAppsPath).text();
    request.headers = {{"Content-Type", "application/json"}, {"X-Tvx-Key", config.apiKey}};
    request.body = json::dumpCompact(json::Value{{"device", device}, {"apps", std::move(apps)}});
    request.timeout = kReportTimeout;
    platform::AsyncHttpClient& client =
        options.client != nullptr ? *options.client : platform::AsyncHttpClient::shared();
    // The token is captured in the completion through a shared_ptr, so the count drops only when
    // the client destroys the last copy of the callback.
    client.send(std::move(request), [token = std::make_shared<ReportToken>()](const platform::HttpResponse& reply) {
        // A reply that did not complete is logged as HTTP 0.
        scanLog().notice("reported app inventory: HTTP %{public}ld", reply.completed() ? reply.status : 0);
    });
}

}  // namespace

void scan(const Options& options) {
    const platform::Logger& log = scanLog();
    // Without enroll configuration there is no API URL or key, so nothing is fetched or reported.
    const auto config = ManagedConfigBridge::readEnrollConfig(log);
    if (!config) {
        log.notice("no enroll-config — skip app scan");
        return;
    }
    const auto catalog = fetchCatalog(*config, options);
    if (!catalog) {
        log.notice("catalog fetch failed — skip app scan");
        return;
    }
    // The running names are gathered once and shared by every row.
    const auto running = runningNames(options);
    platform::Workspace& workspace = options.workspace != nullptr ? *options.workspace : platform::Workspace::shared();
    // Once per scan: every bundle's Info.plist is read here, not again for each identifier.
    const platform::ApplicationIndex applications = workspace.applicationIndex();
    json::Value apps = json::Value::array();
    for (const auto& row : *catalog) {
        // Rows that match nothing are left out; an empty array is still reported.
        if (auto app = detect(row, running, applications)) apps.push_back(std::move(*app));
    }
    log.notice("discovered %{public}ld AI app(s)", apps.size());
    report(*config, std::move(apps), options);
}

size_t reportsInFlight() {
    std::lock_guard lock(inFlight().mutex);
    return inFlight().count;
}

bool waitForReports(std::chrono::milliseconds limit) {
    std::unique_lock lock(inFlight().mutex);
    // The predicate is checked again after each wake-up and at the time limit, so a count reaching
    // zero right at the limit still returns true.
    return inFlight().changed.wait_for(lock, limit, [] { return inFlight().count == 0; });
}

}  // namespace tervix::app::DeviceAppScanner
