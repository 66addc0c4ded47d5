/*
 * Keeps serialised capture and flow records in two deques, with one byte total and one arrival
 * counter shared across both, so eviction can find the oldest record of either kind.
 */
#include "ProxyExtension/Capture/CaptureUploaderPending.h"

namespace tervix {

size_t CaptureUploaderPending::add(Kind kind, std::string record) {
    bytes_ += record.size();
    list(kind).push_back({arrivals_++, std::move(record)});
    size_t dropped = 0;
    // The newest record always stays, even one larger than the byte bound by itself.
    while (count() > 1 && (count() > maxRecords_ || bytes_ > maxBytes_)) {
        dropOldest();
        ++dropped;
    }
    return dropped;
}

std::vector<std::string> CaptureUploaderPending::take(Kind kind) {
    std::vector<std::string> out;
    for (Entry& entry : list(kind)) {
        bytes_ -= entry.record.size();
        out.push_back(std::move(entry.record));
    }
    list(kind).clear();
    return out;
}

void CaptureUploaderPending::dropOldest() {
    // Arrival numbers are unique, so the two fronts never tie.
    const bool captureIsOlder =
        !captures_.empty() && (flows_.empty() || captures_.front().arrival < flows_.front().arrival);
    std::deque<Entry>& from = captureIsOlder ? captures_ : flows_;
    bytes_ -= from.front().record.size();
    from.pop_front();
}

}  // namespace tervix
