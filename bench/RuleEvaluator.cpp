// The cost of testing one shell command against the default guard settings, next to a baseline
// of compiling and searching the same expressions with ICU directly.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unicode/regex.h>

#include "Hook/GuardConfig.h"
#include "Hook/RuleEvaluator.h"

namespace {
using namespace tervix;

std::string ordinaryCommand() {
    std::string command =
        "npm run build -- --filter=web && pnpm test --coverage --reporter=verbose src/components/Button.test.tsx "
        "src/components/Modal.test.tsx && echo done building all packages for the candidate of today and tomorrow";
    command.resize(200, ' ');
    return command;
}

void BM_IcuBaseline(benchmark::State& state) {
    const GuardConfig& defaults = GuardConfig::defaults();
    const std::string command = ordinaryCommand();
    for (auto _ : state) {
        const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(command);
        bool any = false;
        for (const auto* list : {&defaults.blocked_command_patterns, &defaults.warn_command_patterns}) {
            for (const std::string& source : *list) {
                UErrorCode status = U_ZERO_ERROR;
                UParseError parseError{};
                std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
                    icu::UnicodeString::fromUTF8(source), UREGEX_CASE_INSENSITIVE, parseError, status));
                std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(subject, status));
                any |= matcher->find(status);
            }
        }
        benchmark::DoNotOptimize(any);
    }
}
BENCHMARK(BM_IcuBaseline);

void BM_CheckToolUseBash(benchmark::State& state) {
    const GuardConfig& defaults = GuardConfig::defaults();
    const platform::json::Value input = {{"command", ordinaryCommand()}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuleEvaluator::checkToolUse("Bash", input, defaults, "/repo"));
    }
}
BENCHMARK(BM_CheckToolUseBash);

// Crafted commands whose searches run out of time: the answer must still come well within the
// agent's five-second hook limit.
void BM_CheckToolUseCraftedForce(benchmark::State& state) {
    const platform::json::Value input = {{"command", "rm -" + std::string(65530, 'f')}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuleEvaluator::checkToolUse("Bash", input, GuardConfig::defaults(), ""));
    }
}
BENCHMARK(BM_CheckToolUseCraftedForce)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckToolUseCraftedCurl(benchmark::State& state) {
    std::string command;
    for (int i = 0; i < 13000; ++i)
        command += "curl ";
    const platform::json::Value input = {{"command", command}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuleEvaluator::checkToolUse("Bash", input, GuardConfig::defaults(), ""));
    }
}
BENCHMARK(BM_CheckToolUseCraftedCurl)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CheckToolUseWrite(benchmark::State& state) {
    const platform::json::Value input = {{"file_path", "/repo/src/components/Button.tsx"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuleEvaluator::checkToolUse("Write", input, GuardConfig::defaults(), "/repo"));
    }
}
BENCHMARK(BM_CheckToolUseWrite);

}  // namespace

BENCHMARK_MAIN();
