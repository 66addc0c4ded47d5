#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ProxyExtension/Capture/DLP.h"

namespace tervix::CaptureQueueText {

// Whether UTF-8 text holds nothing but white space and line ends.
[[nodiscard]] bool isBlank(std::string_view text);

// The number of user-perceived characters (grapheme clusters) in UTF-8 text.
[[nodiscard]] std::int64_t characterCount(std::string_view text);

// One finding per type with the counts of both lists summed, in order of first appearance.
[[nodiscard]] std::vector<DLP::Finding> mergeFindings(std::span<const DLP::Finding> request,
                                                      std::span<const DLP::Finding> response);

}  // namespace tervix::CaptureQueueText
