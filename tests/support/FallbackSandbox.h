#pragma once

#include <string>

namespace tervix::testing {

// Sets TERVIX_SANDBOX_ROOT, unless it is set already, to a fresh folder below the temporary
// folder, so that nothing a test program or the processes it starts do ever falls back on the
// host's own system paths: a test without a sandbox of its own, a thread or a child that
// outlives its test's sandbox. The folder it made; "" when it made none. Only the C library,
// like the containment that removes the folder once the program has ended.
[[nodiscard]] std::string makeFallbackSandboxRoot();

// Removes `path` and everything below it, following no links.
void removeTree(const std::string& path);

}  // namespace tervix::testing
