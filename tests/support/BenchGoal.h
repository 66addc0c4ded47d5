#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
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

// A program timed against its baseline in turns, which goes first alternating so that neither
// always meets what the other left behind.
class TimedInTurns {
public:
    // Times one turn of each (seconds); returns the subject's, for the iteration's time.
    double turn(const std::function<double()>& subject, const std::function<double()>& baseline) {
        const bool baselineFirst = ratios_.size() % 2 == 0;
        const double first = baselineFirst ? baseline() : subject();
        const double second = baselineFirst ? subject() : baseline();
        const double bySubject = baselineFirst ? second : first;
        const double byBaseline = baselineFirst ? first : second;
        ratios_.push_back(bySubject / byBaseline);
        subject_.push_back(bySubject);
        baseline_.push_back(byBaseline);
        return bySubject;
    }
    // "<subject>_ms" and "<baseline>_ms", the medians, and the median "ratio" against `goal`.
    void report(benchmark::State& state, const std::string& subject, const std::string& baseline, double goal) const {
        state.counters[subject + "_ms"] = median(subject_) * 1000;
        state.counters[baseline + "_ms"] = median(baseline_) * 1000;
        checkGoal(state, "ratio", median(ratios_), goal);
    }

private:
    std::vector<double> ratios_, subject_, baseline_;
};

// A benchmark program's main: runs what the command line selects; 1 when a goal was missed.
inline int runBenchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return goalMissed() ? 1 : 0;
}

}  // namespace tervix::testing
