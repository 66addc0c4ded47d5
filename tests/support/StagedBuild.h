#pragma once

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace tervix::testing {

// This build's programs where another uid can run them, wherever the checkout lies (below /root,
// in a 0700 home or a `mktemp -d` folder): each item named by its path in the build folder (a
// program, or a folder of them such as "bin/platform" or "Tervix Setup.app") is laid out again
// below a fresh folder open to all, so that each program still finds its helpers beside it.
// The files are hard links to the build's own (copies where the two lie on different file
// systems): nothing may write to them or change their owner or mode.
class StagedBuild {
public:
    explicit StagedBuild(const std::vector<std::string>& items);

    // Whether every item was staged.
    [[nodiscard]] bool staged() const { return staged_; }
    // Where an item of the build folder lies staged, such as path("bin/TervixFlowUploader").
    [[nodiscard]] std::string path(const std::string& item) const { return dir_ / item; }

private:
    TempDir dir_;
    bool staged_ = false;
};

}  // namespace tervix::testing
