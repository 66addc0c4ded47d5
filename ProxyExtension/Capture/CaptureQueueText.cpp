#include "ProxyExtension/Capture/CaptureQueueText.h"

#include <algorithm>

namespace tervix::CaptureQueueText {

std::vector<DLP::Finding> mergeFindings(std::span<const DLP::Finding> request, std::span<const DLP::Finding> response) {
    std::vector<DLP::Finding> out;
    for (const auto list : {request, response}) {
        for (const DLP::Finding& finding : list) {
            auto it =
                std::find_if(out.begin(), out.end(), [&](const DLP::Finding& f) { return f.type == finding.type; });
            if (it == out.end()) {
                out.push_back(finding);
            } else {
                it->count += finding.count;
            }
        }
    }
    return out;
}

}  // namespace tervix::CaptureQueueText
