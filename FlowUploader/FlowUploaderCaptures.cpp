// The runner's capture side: the browser bridge's spool, drained through the uploader's own
// redaction and posted in batches.
#include <algorithm>

#include "FlowUploader/BrowserCaptureRecord.h"
#include "FlowUploader/FlowUploaderRunner.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Paths/Paths.h"

namespace tervix::flowuploader {
namespace {

namespace json = platform::json;

constexpr std::size_t kCapturesPerPass = 50;
// The request time-out and a little more for the hand-over, as for the beacon.
constexpr std::chrono::milliseconds kCapturesDeadline{32000};

}  // namespace

void FlowUploaderRunner::drainCaptureSpool(const Profile& profile) {
    const std::string folder = stateFile(captureSpoolDir);
    const auto entries = platform::fs::listDirectory(folder);
    if (!entries) return;
    // The bridge writes under another name and renames into place, so a ".json" name is whole.
    std::vector<std::string> names;
    for (const auto& entry : *entries) {
        if (entry.name.ends_with(".json")) names.push_back(entry.name);
    }
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    if (names.size() > kCapturesPerPass) names.resize(kCapturesPerPass);

    std::vector<json::Value> captures;
    std::vector<std::string> taken;
    for (const std::string& name : names) {
        const std::string path = platform::paths::join(folder, name);
        // Read as every shared file is: a link or another user's file planted in the spool
        // must not make this program post a file it points to.
        const auto file = platform::fs::readSharedFile(path, logger_);
        auto record = file.text ? BrowserCaptureRecord::fromSpoolFile(*file.text, wallClock_.now()) : std::nullopt;
        if (!record) {
            (void)platform::fs::removeFile(path);
            continue;
        }
        captures.push_back(record->json());
        taken.push_back(path);
    }
    if (captures.empty()) return;

    if (!postCaptures(profile, DeviceInfo::current(), captures)) return;
    for (const std::string& path : taken)
        (void)platform::fs::removeFile(path);
    logger_.notice("drained %{public}ld browser captures", static_cast<std::int64_t>(captures.size()));
}

bool FlowUploaderRunner::postCaptures(const Profile& profile, const DeviceInfo& device,
                                      const std::vector<json::Value>& captures) {
    const auto url = endpoint(profile, capturesPath);
    if (!url) return false;
    const json::Value batch = {{"device", device.json()}, {"captures", captures}};
    const auto [response, elapsed] = post(*url, profile, batch, kCapturesDeadline);
    const int status = response.completed() ? response.status : 0;
    noteDelivery(status);
    return status >= 200 && status <= 299;
}

}  // namespace tervix::flowuploader
