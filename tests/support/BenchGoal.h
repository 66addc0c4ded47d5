#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace tervix::testing {

// The median of `values`; 0 for none. A burst of other load moves one sample, not the median.
[[nodiscard]] inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Whether a benchmark of this program missed its goal; its exit status then says so.
inline bool& goalMissed() {
    static bool missed = false;
    return missed;
}

// Prints `ratio` as the counter `name` and fails the run when it is over `goal`.
inline void checkGoal(benchmark::State& state, const std::string& name, double ratio, double goal) {
    state.counters[name] = ratio;
    if (ratio <= goal) return;
    goalMissed() = true;
    std::fprintf(stderr, "%s %.3f is over its goal of %.2f\n", name.c_str(), ratio, goal);
}

// A benchmark program's main: runs what the command line selects; 1 when a goal was missed.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return goalMissed() ? 1 : 0;
}

}  // namespace tervix::testing
