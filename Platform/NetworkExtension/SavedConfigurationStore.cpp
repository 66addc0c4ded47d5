/*
 * Keeps the transparent-proxy and content-filter configurations and the proxy's connection status
 * as small JSON files in one shared folder, each read and written whole through the shared-file
 * helpers with one logger. The load methods turn a missing, rejected or malformed file into no
 * value, or into the invalid status, and fill absent fields with defaults; the save methods write
 * every field compactly with mode 0644. watch() opens an inotify descriptor on the folder and an
 * eventfd and hands both to a Watch. The Watch's thread polls the two descriptors and reports
 * which kind of file changed, until the Watch's destructor signals the eventfd and joins the
 * thread.
 */
#include "Platform/NetworkExtension/SavedConfigurationStore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

// The two spellings of the request field; loading treats anything but the exact "start" as stop.
constexpr std::string_view kRequestStart = "start";
constexpr std::string_view kRequestStop = "stop";

// The setup application saves the configuration and the extension publishes its status: the
// folder is shared like the shared state folder, between root and the agent user. Readers take
// the extension's subsystem only from root's lines, so the agent user's side logs as the
// application it runs in.
const Logger& storeLog() {
    // The function-local static is built once, on the first call, so the effective user is checked
    // only then and that subsystem stays for the life of the process.
    static const Logger shared(::geteuid() == 0 ? "dev.tervix.setup.proxymonitor" : "dev.tervix.setup", "extension");
    return shared;
}

}  // namespace

std::string SavedConfigurationStore::defaultDirectory() {
    return paths::hostPath("/Library/Preferences/dev.tervix.networkextension");
}

SavedConfigurationStore::SavedConfigurationStore(std::string directory) : directory_(std::move(directory)) {}

bool SavedConfigurationStore::prepareDirectory() const {
    // Only the outcome is kept; the handle the helper returns is not held past this expression.
    return static_cast<bool>(fs::openSharedDirectory(directory_, storeLog()));
}

std::string SavedConfigurationStore::configurationPath() const {
    return paths::join(directory_, kConfigurationFile);
}

std::string SavedConfigurationStore::statusPath() const {
    return paths::join(directory_, kStatusFile);
}

std::optional<TransparentProxyConfiguration> SavedConfigurationStore::loadTransparentProxy() const {
    // The configuration decides what the machine's traffic goes through, so only a file no
    // other user could have written counts.
    const auto file = fs::readSharedFile(configurationPath(), storeLog());
    // A file that is missing, unreadable or rejected by the shared-file check yields no
    // configuration.
    if (!file.text) return std::nullopt;
    // The setup application saves its configurations as a list, in creation order; the
    // first is the one that runs.
    auto value = json::parse(*file.text);
    // A list is reduced to its first element: "[{a},{b}]" gives {a}, and "[]" gives nothing. A
    // single object passes through unchanged.
    if (value && value->is_array()) value = value->empty() ? std::nullopt : std::optional(value->front());
    // Anything that is not an object at this point is rejected: a failed parse, a number, a
    // string, or a list whose first element is not an object.
    const auto object = value && value->is_object() ? value : std::nullopt;
    if (!object) return std::nullopt;
    TransparentProxyConfiguration configuration;
    // Absent or wrongly typed fields become an empty string or false, so a partial object still
    // loads.
    configuration.providerBundleIdentifier = json::getString(*object, "providerBundleIdentifier").value_or("");
    configuration.serverAddress = json::getString(*object, "serverAddress").value_or("");
    configuration.enabled = json::getBool(*object, "enabled").value_or(false);
    const auto request = json::getString(*object, "request").value_or("");
    // A missing, misspelled or differently cased request means stop, the same as the struct's
    // default.
    configuration.request = request == kRequestStart ? TransparentProxyConfiguration::Request::start
                                                     : TransparentProxyConfiguration::Request::stop;
    return configuration;
}

// Always writes the single-object form, so a list already in the file is replaced whole by this
// one object.
bool SavedConfigurationStore::saveTransparentProxy(const TransparentProxyConfiguration& configuration) const {
    json::Value object = json::Value::object();
    object["providerBundleIdentifier"] = configuration.providerBundleIdentifier;
    object["serverAddress"] = configuration.serverAddress;
    object["enabled"] = configuration.enabled;
    object["request"] =
        configuration.request == TransparentProxyConfiguration::Request::start ? kRequestStart : kRequestStop;
    // Mode 0644 lets only the owner write the file while the other side of the shared folder can
    // read it.
    return fs::writeSharedFile(configurationPath(), json::dumpCompact(object), 0644, storeLog());
}

bool SavedConfigurationStore::removeTransparentProxy() const {
    // Only the proxy configuration goes; the status file is left in place.
    return fs::removeFile(configurationPath());
}

std::string SavedConfigurationStore::contentFilterPath() const {
    return paths::join(directory_, kContentFilterFile);
}

std::optional<ContentFilterConfiguration> SavedConfigurationStore::loadContentFilter() const {
    // Like the proxy's: it decides what the machine's traffic goes through.
    const auto file = fs::readSharedFile(contentFilterPath(), storeLog());
    if (!file.text) return std::nullopt;
    // Unlike the proxy's file, only a bare object is accepted here, and a list is rejected.
    const auto object = json::parseObject(*file.text);
    if (!object) return std::nullopt;
    ContentFilterConfiguration configuration;
    configuration.providerBundleIdentifier = json::getString(*object, "providerBundleIdentifier").value_or("");
    configuration.enabled = json::getBool(*object, "enabled").value_or(false);
    // Both flags default to false, so a file without them describes a filter that does not run.
    configuration.filterSockets = json::getBool(*object, "filterSockets").value_or(false);
    return configuration;
}

bool SavedConfigurationStore::saveContentFilter(const ContentFilterConfiguration& configuration) const {
    json::Value object = json::Value::object();
    object["providerBundleIdentifier"] = configuration.providerBundleIdentifier;
    object["enabled"] = configuration.enabled;
    object["filterSockets"] = configuration.filterSockets;
    return fs::writeSharedFile(contentFilterPath(), json::dumpCompact(object), 0644, storeLog());
}

NEVPNStatus SavedConfigurationStore::loadStatus() const {
    const auto file = fs::readSharedFile(statusPath(), storeLog());
    const auto object = file.text ? json::parseObject(*file.text) : std::nullopt;
    const auto code = object ? json::getInt(*object, "status") : std::nullopt;
    // Only codes 0 to 5 map onto the enum: 3 gives connected, while -1, 7, a non-integer or a
    // missing file give invalid.
    if (!code || *code < 0 || *code > static_cast<int>(NEVPNStatus::disconnecting)) return NEVPNStatus::invalid;
    return static_cast<NEVPNStatus>(*code);
}

bool SavedConfigurationStore::publishStatus(NEVPNStatus status) const {
    json::Value object = json::Value::object();
    // Stored as the numeric code, the form that loadStatus range-checks.
    object["status"] = static_cast<int>(status);
    return fs::writeSharedFile(statusPath(), json::dumpCompact(object), 0644, storeLog());
}

std::unique_ptr<SavedConfigurationStore::Watch> SavedConfigurationStore::watch(
    std::function<void(bool configuration, bool status)> changed) const {
    // The folder must exist before inotify can watch it, so it is made here when missing.
    if (!prepareDirectory()) return nullptr;
    std::unique_ptr<Watch> watch(new Watch());
    // Non-blocking, so a read after a wakeup that has no events returns at once instead of hanging
    // the thread.
    watch->inotify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    watch->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // No thread has started yet, so destroying the Watch here has nothing to join.
    if (!watch->inotify_ || !watch->wake_) return nullptr;
    // IN_CLOSE_WRITE covers in-place writes, IN_MOVED_TO covers a file replaced by rename, and
    // IN_DELETE and IN_MOVED_FROM cover removals.
    constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
    // The folder is watched rather than the files, so a file created later or replaced by rename
    // is still seen.
    if (::inotify_add_watch(watch->inotify_.get(), directory_.c_str(), kEvents) < 0) return nullptr;
    // The thread holds a raw pointer, which stays valid because the destructor joins the thread
    // before any member is destroyed.
    watch->thread_ = std::thread([raw = watch.get(), changed = std::move(changed)] { raw->run(changed); });
    return watch;
}

SavedConfigurationStore::Watch::~Watch() {
    // Adding 1 to the eventfd counter makes it readable, which run() takes as the signal to stop.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    // Joining before the members are destroyed keeps the thread from polling descriptors that are
    // already closed.
    if (thread_.joinable()) thread_.join();
}

void SavedConfigurationStore::Watch::run(std::function<void(bool configuration, bool status)> changed) const {
    // The buffer is aligned so its bytes can be read as inotify_event headers; one read can return
    // several events.
    alignas(inotify_event) char buffer[4096];
    while (true) {
        pollfd ready[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (::poll(ready, 2, -1) < 0) continue;
        // The wake descriptor is checked first, so a stop wins over any file events still pending,
        // and those are dropped.
        if (ready[1].revents != 0) return;
        const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
        // No data (EAGAIN on the non-blocking descriptor) or an error just goes back to polling.
        if (n <= 0) continue;
        bool configuration = false;
        bool status = false;
        // Events vary in length: each takes sizeof(inotify_event) plus its padded name length len,
        // so a header followed by a name with len 32 puts the next event at sizeof(inotify_event)
        // + 32.
        for (ssize_t offset = 0; offset < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // Events with len 0 concern the watched folder itself, carry no name and are skipped.
            if (event->len > 0) {
                const std::string_view name(event->name);
                // Both configuration files raise the same flag; any other name in the folder, such
                // as a writer's temporary file, is ignored.
                configuration = configuration || name == kConfigurationFile || name == kContentFilterFile;
                status = status || name == kStatusFile;
            }
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // The callback runs on the watch thread, at most once per read, with each flag OR-ed over
        // every event in that read.
        if (configuration || status) changed(configuration, status);
    }
}

}  // namespace tervix::platform
