/*
 * Collects capture and flow records on a serial queue and posts each kind as one JSON body to the
 * control plane. enqueue and enqueueFlow serialise a record into the pending store, then schedule
 * either flushes inline at 20 pending records or arms a single delayed flush. A flush reads the
 * configuration afresh and, when one exists, posts captures and then flows with a shared device
 * object. Pending state is touched only inside queue work.
 */
#include "ProxyExtension/CaptureUploader.h"

#include "ProxyExtension/CaptureUploaderDevice.h"

namespace tervix {
namespace {

using platform::HttpMethod;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr std::string_view kEndpointPath = "api/tervix/v1/endpoint/";

// A JSON array from records already serialised.
std::string joined(const std::vector<std::string>& records) {
    // Two brackets plus one byte per record for a comma, one more than needed, so the reserve
    // covers the whole output.
    size_t size = 2;
    for (const std::string& record : records)
        size += record.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (const std::string& record : records) {
        if (out.size() > 1) out += ',';
        out += record;
    }
    out += ']';
    return out;
}

}  // namespace

CaptureUploader& CaptureUploader::shared() {
    static CaptureUploader uploader{Options{}};
    return uploader;
}

CaptureUploader::CaptureUploader(Options options)
    : options_(std::move(options)),
      http_(options_.http ? *options_.http : platform::AsyncHttpClient::shared()),
      pending_(options_.maxPendingRecords, options_.maxPendingBytes),
      queue_("dev.tervix.capture-upload", *options_.clock) {
    // The UUID source is defaulted after options_ is moved in, so the member receives it.
    if (!options_.hardwareUUID) options_.hardwareUUID = CaptureUploaderDevice::hardwareUUID;
}

CaptureUploader::~CaptureUploader() = default;

void CaptureUploader::enqueue(platform::json::Value capture) {
    queue_.async([this, record = std::move(capture)] {
        add(Kind::Capture, record);
        schedule();
    });
}

void CaptureUploader::enqueueFlow(platform::json::Value flow) {
    queue_.async([this, record = std::move(flow)] {
        add(Kind::Flow, record);
        schedule();
    });
}

void CaptureUploader::flush() {
    queue_.async([this] { flushLocked(); });
}

void CaptureUploader::sync() {
    queue_.sync([] {});
}

size_t CaptureUploader::pendingCount() {
    size_t count = 0;
    queue_.sync([&] { count = pending_.count(); });
    return count;
}

void CaptureUploader::add(Kind kind, const platform::json::Value& record) {
    const size_t dropped = pending_.add(kind, platform::json::dumpCompact(record));
    if (dropped > 0) log_->error("dropped %{public}ld pending record(s): pending limit reached", dropped);
}

void CaptureUploader::schedule() {
    // Reaching maxBatch flushes inline; a delayed flush already arranged still fires later and
    // posts whatever arrived since.
    if (pending_.count() >= maxBatch) {
        flushLocked();
        return;
    }
    // A flush already arranged covers this record.
    if (flushScheduled_) return;
    flushScheduled_ = true;
    queue_.asyncAfter(options_.flushDelay, [this] { flushLocked(); });
}

void CaptureUploader::flushLocked() {
    // Cleared first, so a record added after this flush arranges a new delayed one, even when this
    // flush posts nothing.
    flushScheduled_ = false;
    // Without a configuration the records wait for a flush that finds one.
    const auto config = options_.loadConfig();
    if (!config || pending_.count() == 0) return;
    // One device string serves both posts; the UUID source is called once per flush.
    const std::string device = platform::json::dumpCompact(CaptureUploaderDevice::make(options_.hardwareUUID()));
    post(*config, device, Kind::Capture);
    post(*config, device, Kind::Flow);
}

void CaptureUploader::post(const TvxConfig::Config& config, const std::string& device, Kind kind) {
    // take empties this kind's list before sending, so a failed request loses these records.
    const std::vector<std::string> records = pending_.take(kind);
    if (records.empty()) return;
    const bool capture = kind == Kind::Capture;
    // Keys in sorted order, as every other record of ours is written.
    const std::string body = capture ? R"({"captures":)" + joined(records) + R"(,"device":)" + device + "}"
                                     : R"({"device":)" + device + R"(,"events":)" + joined(records) + "}";
    HttpRequest request;
    request.method = HttpMethod::Post;
    // Captures go to the endpoint path plus "captures/", flows to it plus "flows/", both under the
    // configured base URL.
    request.url = config.api.appendingPathComponent(kEndpointPath)
                      .appendingPathComponent(capture ? "captures/" : "flows/")
                      .text();
    request.headers = {{"Content-Type", "application/json"}, {"X-Tvx-Key", config.apiKey}};
    request.body = body;
    request.timeout = kRequestTimeout;
    request.deadline = kRequestTimeout;
    const char* label = capture ? "capture" : "flow";
    // The callback holds the logger only weakly, so a response arriving after the uploader is gone
    // logs nothing.
    http_.send(std::move(request), [log = std::weak_ptr(log_), count = records.size(), label](const HttpResponse& r) {
        const auto alive = log.lock();
        if (!alive) return;
        if (r.completed() && r.status == 200) {
            alive->notice("uploaded %{public}ld %{public}s(s)", count, label);
        } else {
            // A request that never completed reports status 0.
            alive->error("%{public}s upload failed: HTTP %{public}ld", label, r.completed() ? r.status : 0);
        }
    });
}

}  // namespace tervix
