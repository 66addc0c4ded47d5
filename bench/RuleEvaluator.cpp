// The cost of testing one shell command against the default guard settings, next to a baseline
// of compiling and searching the same expressions with ICU directly; and, for long commands, the
// longest single search among the built-in expressions, which must stay far below the 50 ms
// time limit of a search.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unicode/regex.h>

#include "Hook/Guard/GuardConfig.h"
#include "Hook/Guard/RuleEvaluator.h"
#include "Hook/Guard/RuleEvaluatorSupport.h"
#include "tests/support/LongCommands.h"

namespace {
using namespace tervix;

std::string ordinaryCommand() {
    std::string command =
        "npm run build -- --filter=web && pnpm test --coverage --reporter=verbose src/components/Button.test.tsx "
        "src/components/Modal.test.tsx && echo done building all packages for the candidate of today and tomorrow";
    command.resize(200, ' ');
    return command;
}

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes)
        out += piece;
    return out;
}

constexpr std::size_t kMiB = 1024 * 1024;

// The long commands, by benchmark argument: ordinary ones first, then ones crafted to make the
// expressions as written backtrack (each still answered by the rules).
std::string longCommand(std::int64_t which) {
    switch (which) {
        case 0:
            return testing::curlHeredoc(200);
        case 1:
            return testing::shellScript(64 * 1024);
        case 2:
            return testing::longPipeline(64 * 1024);
        case 3:
            return testing::curlHeredoc(16000);
        case 4:
            return testing::shellScript(kMiB);
        case 5:
            return testing::longPipeline(kMiB);
        case 6:
            return testing::gitChain(kMiB);
        case 7:
            return "rm -" + std::string(kMiB, 'f');
        case 8:
            return repeated("curl ", kMiB);
        case 9:
            return "git " + repeated("git push origin feature ", kMiB);
        case 10:
            return "DELETE FROM t" + std::string(kMiB, ' ') + "x";
        default:
            return repeated("rm ", kMiB);
    }
}

const char* const kLongCommandNames[] = {
    "heredoc 200 curls (13 KB)",
    "script 64 KiB",
    "pipeline 64 KiB",
    "heredoc 16000 curls (1 MiB)",
    "script 1 MiB",
    "pipeline 1 MiB",
    "git chain 1 MiB",
    "crafted: rm -fff... 1 MiB",
    "crafted: curl curl... 1 MiB",
    "crafted: git push... 1 MiB",
    "crafted: DELETE FROM t + 1 MiB blanks",
    "crafted: rm rm rm... 1 MiB",
};
constexpr std::int64_t kLongCommands = std::size(kLongCommandNames);
constexpr std::int64_t kOrdinaryCommands = 7;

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

// The whole verdict for a long command; an ordinary one must come out allowed.
void BM_CheckToolUseLongCommand(benchmark::State& state) {
    state.SetLabel(kLongCommandNames[state.range(0)]);
    const platform::json::Value input = {{"command", longCommand(state.range(0))}};
    Verdict verdict;
    for (auto _ : state) {
        verdict = RuleEvaluator::checkToolUse("Bash", input, GuardConfig::defaults(), "");
        benchmark::DoNotOptimize(verdict);
    }
    if (state.range(0) < kOrdinaryCommands && verdict.action != Verdict::Action::allow) {
        state.SkipWithError(("ordinary command not allowed: " + verdict.message.substr(0, 60)).c_str());
    }
}
BENCHMARK(BM_CheckToolUseLongCommand)->DenseRange(0, kLongCommands - 1)->Unit(benchmark::kMillisecond);

// Every built-in command and git expression searched alone in a long command; the counter
// "slowest_ms" is the longest of those searches, the one closest to the time limit.
void BM_SlowestBuiltInSearch(benchmark::State& state) {
    state.SetLabel(kLongCommandNames[state.range(0)]);
    const platform::RegexSubject subject(longCommand(state.range(0)));
    std::vector<const RuleEvaluator::detail::BuiltInExpression*> forms;
    const GuardConfig& d = GuardConfig::defaults();
    for (const auto* list : {&d.blocked_command_patterns, &d.warn_command_patterns}) {
        for (const std::string& source : *list)
            forms.push_back(RuleEvaluator::detail::builtInExpression(source, true));
    }
    for (const auto& git : RuleEvaluator::detail::kGitExpressions)
        forms.push_back(RuleEvaluator::detail::builtInExpression(git.source, git.caseInsensitive));
    double slowest = 0;
    for (auto _ : state) {
        for (const auto* form : forms) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(form->find(subject));
            slowest = std::max(
                slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    state.counters["slowest_ms"] = slowest;
}
BENCHMARK(BM_SlowestBuiltInSearch)->DenseRange(0, kLongCommands - 1)->Unit(benchmark::kMillisecond);

void BM_CheckToolUseWrite(benchmark::State& state) {
    const platform::json::Value input = {{"file_path", "/repo/src/components/Button.tsx"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(RuleEvaluator::checkToolUse("Write", input, GuardConfig::defaults(), "/repo"));
    }
}
BENCHMARK(BM_CheckToolUseWrite);

}  // namespace

BENCHMARK_MAIN();
