// The AI-app inventory looks up each catalogued bundle identifier among the installed
// applications. One scan's look-ups (a catalog of 100 identifiers, half of them installed) over
// 300 and 2,000 application bundles: the index reads each bundle's Info.plist once per scan, so
// the time follows the number of bundles, not bundles times identifiers.

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "Platform/Workspace/Workspace.h"
#include "tests/support/TempDir.h"

namespace {
using namespace tervix;

constexpr int kIdentifiers = 100;

std::string infoPlist(int i) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.bench.app" +
           std::to_string(i) + "</string><key>CFBundleShortVersionString</key><string>1." + std::to_string(i) +
           "</string><key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeName</key>"
           "<string>Document</string><key>LSItemContentTypes</key><array><string>public.data</string>"
           "</array></dict></array></dict></plist>\n";
}

void BM_InventoryLookups(benchmark::State& state) {
    const int bundles = static_cast<int>(state.range(0));
    const testing::Sandbox sandbox;
    for (int i = 0; i < bundles; ++i) {
        const std::string contents = sandbox.hostPath("/Applications/App" + std::to_string(i) + ".app/Contents");
        std::filesystem::create_directories(contents);
        testing::writeFile(contents + "/Info.plist", infoPlist(i));
    }
    // Half the catalogue is installed, spread over the bundles; the other half is not.
    std::vector<std::string> identifiers;
    for (int i = 0; i < kIdentifiers; ++i) {
        identifiers.push_back(i % 2 == 0 ? "com.bench.app" + std::to_string(i * bundles / kIdentifiers)
                                         : "com.bench.missing" + std::to_string(i));
    }
    const platform::HostWorkspace workspace;
    for (auto _ : state) {
        const platform::ApplicationIndex index = workspace.applicationIndex();
        int found = 0;
        for (const auto& identifier : identifiers) {
            if (const auto location = index.urlForApplication(identifier)) {
                found += index.shortVersionString(*location).has_value() ? 1 : 0;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["bundles"] = bundles;
    state.counters["identifiers"] = kIdentifiers;
}
BENCHMARK(BM_InventoryLookups)->Arg(300)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
