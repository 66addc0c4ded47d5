#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Extension/CaptureGate.h"
#include "Extension/PolicyStore.h"
#include "tests/Extension/PolicyFiles.h"

namespace tervix {
namespace {

using testing::kT;
constexpr int kVersions = 200;
constexpr int kReaders = 8;

// Readers decide and reload while one writer replaces both files with ever newer versions; once
// the writer is done, neither store may hold anything but the last version.
TEST(PolicyConcurrency, ReadersNeverEndOnAnOlderFile) {
    platform::setLogSink(std::make_shared<platform::CapturingLogSink>());
    testing::PolicyFiles files;
    PolicyStore store(files.statePolicy(), std::nullopt);
    CaptureGate gate(files.capturePolicy());
    std::atomic<bool> done{false};

    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                (void)store.decide("v1.test", "agent");
                gate.reloadIfChanged();
                (void)gate.switches();
            }
        });
    }
    for (int v = 1; v <= kVersions; ++v) {
        testing::PolicyFiles::write(files.statePolicy(), R"({"block_domains":["v)" + std::to_string(v) + R"(.test"]})",
                                    kT + v);
        // Odd versions open the gate, even ones close it.
        testing::PolicyFiles::write(
            files.capturePolicy(),
            std::string(R"({"intercept_hosts":["a.test"],"enabled":)") + (v % 2 != 0 ? "true" : "false") + "}", kT + v);
    }
    done = true;
    for (auto& reader : readers)
        reader.join();

    const std::string last = "v" + std::to_string(kVersions) + ".test";
    EXPECT_EQ(store.decide(last, ""), PolicyDecision::block("blocked_domain=" + last));
    EXPECT_EQ(store.decide("v1.test", ""), PolicyDecision::allow());
    gate.reloadIfChanged();
    EXPECT_EQ(gate.switches().enabled, kVersions % 2 != 0);
    platform::setLogSink(nullptr);
}

}  // namespace
}  // namespace tervix
