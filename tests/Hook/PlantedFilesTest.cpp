// The hook's files in places others can write: the project guard file, state files and the
// transcript the agent names. Anything but a regular file there counts as unreadable, at once.
#include <gtest/gtest.h>
#include <filesystem>

#include "Hook/Guard/GuardSettingsLoader.h"
#include "Hook/Sessions/SessionStore.h"
#include "Hook/Transcripts/TranscriptTail.h"
#include "tests/support/PlantedFiles.h"
#include "tests/support/SeededSession.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using namespace std::chrono_literals;
using testing::Planted;

TEST(PlantedFiles, GuardStateAndTranscriptFilesThatAreNotRegularAreUnreadableAtOnce) {
    testing::Sandbox sandbox;
    testing::TempDir repo;
    // What a link could reach: files that would change the outcome if they were read.
    const std::string guardElsewhere = sandbox.home() + "/elsewhere-guard.json";
    testing::writeFile(guardElsewhere, R"({"git_block_force_push":false})");
    const SessionState state = testing::seedSession("elsewhere", "run-1");
    const std::string stateElsewhere = sandbox.home() + "/elsewhere-state.json";
    testing::writeFile(stateElsewhere, state.encode());

    const std::string guard = repo / ".tervix/guard.json";
    const std::string stateFile = SessionStore::statePath("s-1");
    const std::string transcript = repo / "transcript.jsonl";
    for (Planted kind : testing::kEveryPlanted) {
        for (const auto& path : {guard, stateFile, transcript})
            std::filesystem::remove_all(path);
        if (!testing::plant(kind, guard, guardElsewhere)) continue;  // a device node needs root
        ASSERT_TRUE(testing::plant(kind, stateFile, stateElsewhere));
        // The transcript is the agent's own file, reached through links as the agent names it.
        const bool transcriptPlanted = kind != Planted::symlink && testing::plant(kind, transcript);
        const int status = testing::exitStatusWithin(
            [&] {
                int wrong = 0;
                if (HookHandler::loadEffectiveConfig(repo.path()) != GuardConfig::defaults()) wrong |= 1;
                if (SessionStore::load("s-1")) wrong |= 2;
                if (transcriptPlanted && TranscriptTail::read(transcript, 0)) wrong |= 4;
                return wrong;
            },
            5s);
        EXPECT_EQ(status, 0) << testing::plantedName(kind) << " (1 guard, 2 state, 4 transcript; -1 blocked)";
    }
}

}  // namespace
}  // namespace tervix
