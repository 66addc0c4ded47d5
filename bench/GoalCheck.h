#pragma once

// Benchmarks with a goal: each prints its figure as a counter, and a figure over its goal is
// reported as the benchmark's error and makes the program exit with status 1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace tervix::bench {

inline bool& anyOverGoal() {
    static bool over = false;
    return over;
}

// The median of `values` (reordered); a burst of other load moves one sample, not the median.
inline double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Sets counter `name` to `value`; over `goal` it fails the benchmark.
inline void checkGoal(benchmark::State& state, const std::string& name, double value, double goal) {
    state.counters[name] = value;
    if (value <= goal) return;
    anyOverGoal() = true;
    state.SkipWithError((name + " " + std::to_string(value) + " is over its goal of " + std::to_string(goal)).c_str());
}

}  // namespace tervix::bench

#define TERVIX_BENCHMARK_MAIN_WITH_GOALS()                                  \
    int main(int argc, char** argv) {                                       \
        ::benchmark::Initialize(&argc, argv);                               \
        if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        ::benchmark::RunSpecifiedBenchmarks();                              \
        ::benchmark::Shutdown();                                            \
        return ::tervix::bench::anyOverGoal() ? 1 : 0;                      \
    }
