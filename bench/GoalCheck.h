#pragma once

// Benchmarks with a goal: each prints its figure as a counter, and a figure over its goal is
// reported as the benchmark's error and makes the program exit with status 1.

#include <benchmark/benchmark.h>

#include <string>

namespace tervix::bench {

inline bool& anyOverGoal() {
    static bool over = false;
    return over;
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
