#pragma once

#include <span>
#include <vector>

#include "ProxyExtension/Capture/DLP.h"

namespace tervix::CaptureQueueText {

// One finding per type with the counts of both lists summed, in order of first appearance.
[[nodiscard]] std::vector<DLP::Finding> mergeFindings(std::span<const DLP::Finding> request,
                                                      std::span<const DLP::Finding> response);

}  // namespace tervix::CaptureQueueText
