/*
 * Reads a process's line in /proc/<pid>/stat and parses its state, parent, group and start ticks.
 * For this process, the start ticks become a wall-clock time by subtracting the process's age from
 * now.
 */
#include "Platform/Process/ProcessStart.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::platform {
namespace {

std::optional<ProcessStat> parseStat(const std::string& stat) {
    // The command name may hold blanks and parentheses: fields are counted after its last ")".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 1));
    ProcessStat out;
    long parent = 0;
    long group = 0;
    // `state` is a char, so >> skips the blank and takes the one letter after ")". For example,
    // "12 (a b) S 1 12 …" gives 'S', 1 and 12.
    if (!(fields >> out.state >> parent >> group)) return std::nullopt;
    out.parent = static_cast<pid_t>(parent);
    out.group = static_cast<pid_t>(group);
    // Field 22 of the line, the 17th after the group, is the start in ticks after boot.
    std::string field;
    // The loop discards 16 fields. If the line ends early, the read below fails, and nothing is
    // returned.
    for (int i = 0; i < 16 && fields >> field; ++i) {
    }
    if (!(fields >> out.startTicks)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<TimePoint> processStartTime() {
    const auto stat = fs::readFile("/proc/self/stat");
    const auto parsed = stat ? parseStat(*stat) : std::nullopt;
    if (!parsed) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    using namespace std::chrono;
    const auto sinceBoot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    // Multiplying before dividing keeps the fraction of a second: 2345 ticks at 100 per second
    // give 23450 ms.
    const auto startedAfterBoot = milliseconds(parsed->startTicks * 1000 / static_cast<std::uint64_t>(perSecond));
    const auto age = duration_cast<milliseconds>(sinceBoot) - startedAfterBoot;
    // A start later than the time since boot would give a future time, so nothing is returned
    // instead.
    if (age < milliseconds::zero()) return std::nullopt;
    // For example, 600 s since boot and a start at 23.45 s give an age of 576.55 s before now.
    return system_clock::now() - age;
}

std::optional<ProcessStat> processStat(pid_t pid) {
    // A pid whose entry is gone gives no file, so nothing is returned.
    const auto stat = fs::readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat ? parseStat(*stat) : std::nullopt;
}

}  // namespace tervix::platform
