#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::testing {

// Feeds a recorded client-to-server and server-to-client byte stream through one HTTP/2
// assembler, alternating pieces of `pieceSize` bytes, then flushes it as a closing flow would.
// Returns one compact JSON line per transaction: method, path, request_body_length, text,
// prompt_tokens and completion_tokens (the counts only when known).
std::vector<std::string> replayH2(std::string_view clientToServer, std::string_view serverToClient,
                                  size_t pieceSize = 65536);

}  // namespace tervix::testing
