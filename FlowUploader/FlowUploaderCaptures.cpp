// The runner's capture side: the browser bridge's spool, drained through the uploader's own
// redaction and posted in batches.
#include <algorithm>
#include <future>
#include <system_error>

#include "FlowUploader/BrowserCaptureRecord.h"
#include "FlowUploader/FlowUploaderRunner.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Json/Json.h"
#include "Platform/Paths/Paths.h"

namespace tervix::flowuploader {
namespace {

namespace json = platform::json;
using std::chrono::milliseconds;

// How often the progress stamp is renewed while a POST runs; far below the stall limit.
constexpr milliseconds kHeartbeatInterval{1000};
// The stamp stops this long after the call's own deadline, so a transport that overran it
// would still show as a stall.
constexpr milliseconds kHeartbeatGrace{5000};

}  // namespace

void FlowUploaderRunner::drainCaptureSpool(const Profile& profile) {
    const std::string folder = stateFile(captureSpoolDir);
    // The folder itself, never a link to another: every file is read and removed through this
    // descriptor, so a spool replaced by a link cannot lead the removals elsewhere.
    const platform::UniqueFd spool = platform::fs::openSharedFolderToRead(folder, logger_);
    if (!spool) return;
    auto entries = platform::fs::listDirectoryAt(spool.get());
    if (!entries) return;
    // The bridge writes under another name and renames into place, so a ".json" name is whole.
    std::erase_if(*entries, [](const platform::fs::DirectoryEntry& entry) { return !entry.name.ends_with(".json"); });
    if (entries->empty()) return;
    std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (entries->size() > capturesPerPass) entries->resize(capturesPerPass);

    std::vector<json::Value> captures;
    std::vector<std::string> taken;
    std::size_t bytes = 0;
    bool readAny = false;
    for (const auto& entry : *entries) {
        // Bounded by bytes as well as by count; the first file always goes, so one larger than
        // a pass may carry still leaves the spool, alone.
        const auto size = static_cast<std::size_t>(std::max<std::int64_t>(entry.size.value_or(0), 0));
        if (readAny && bytes + size > captureBytesPerPass) break;
        stampProgress();
        const auto file =
            platform::fs::readSharedFileAt(spool.get(), entry.name, platform::paths::join(folder, entry.name), logger_);
        readAny = true;
        bytes += file.text ? file.text->size() : size;
        auto record = file.text ? BrowserCaptureRecord::fromSpoolFile(*file.text, wallClock_.now()) : std::nullopt;
        if (!record) {
            (void)platform::fs::removeFileAt(spool.get(), entry.name);
            continue;
        }
        captures.push_back(record->json());
        taken.push_back(entry.name);
    }
    if (captures.empty()) return;

    if (!postCaptures(profile, DeviceInfo::current(), captures)) return;
    for (const std::string& name : taken)
        (void)platform::fs::removeFileAt(spool.get(), name);
    logger_.notice("drained %{public}ld browser captures", static_cast<std::int64_t>(captures.size()));
}

bool FlowUploaderRunner::postCaptures(const Profile& profile, const DeviceInfo& device,
                                      const std::vector<json::Value>& captures) {
    const auto url = endpoint(profile, capturesPath);
    if (!url) return false;
    std::string body = json::dumpCompactPlain(json::Value{{"device", device.json()}, {"captures", captures}});
    const milliseconds deadline = capturesDeadline(body.size());
    const auto [response, elapsed] = postKeepingHeartbeat(*url, profile, std::move(body), deadline);
    const int status = response.completed() ? response.status : 0;
    noteDelivery(status);
    return status >= 200 && status <= 299;
}

// A fixed deadline cut a large body on a slow link at the same point on every pass, so it was
// sent again for ever; the time the body takes at the slowest rate allowed for is added.
milliseconds FlowUploaderRunner::capturesDeadline(std::size_t bodyBytes) const {
    const Seconds transfer(static_cast<double>(bodyBytes) / capturesSlowestBytesPerSecond);
    return std::chrono::duration_cast<milliseconds>(std::min(capturesDeadlineBase + transfer, capturesDeadlineCap));
}

FlowUploaderRunner::Posted FlowUploaderRunner::postKeepingHeartbeat(const std::string& url, const Profile& profile,
                                                                    std::string body, milliseconds deadline) {
    std::future<Posted> call;
    try {
        call = std::async(std::launch::async, [&] { return post(url, profile, std::move(body), deadline); });
    } catch (const std::system_error&) {
        // No thread to spare: the call still ends at its deadline, only without the stamps.
        return post(url, profile, std::move(body), deadline);
    }
    const auto stampUntil = std::chrono::steady_clock::now() + deadline + kHeartbeatGrace;
    while (call.wait_for(kHeartbeatInterval) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() < stampUntil) stampProgress();
    }
    return call.get();
}

}  // namespace tervix::flowuploader
