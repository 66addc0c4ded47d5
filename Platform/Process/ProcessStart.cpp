#include "Platform/Process/ProcessStart.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "Platform/FileSystem/FileSystem.h"

namespace tervix::platform {

std::optional<TimePoint> processStartTime() {
    const auto stat = fs::readFile("/proc/self/stat");
    if (!stat) return std::nullopt;
    // The command name may hold blanks and parentheses: fields are counted after its last ")".
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::string field;
    // Field 22 of the line, the 20th after the name, is the start in ticks after boot.
    for (int i = 0; i < 19 && fields >> field; ++i) {
    }
    unsigned long long ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    timespec boot{};
    if (perSecond <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    using namespace std::chrono;
    const auto sinceBoot = seconds(boot.tv_sec) + nanoseconds(boot.tv_nsec);
    const auto startedAfterBoot = milliseconds(ticks * 1000 / static_cast<unsigned long long>(perSecond));
    const auto age = duration_cast<milliseconds>(sinceBoot) - startedAfterBoot;
    if (age < milliseconds::zero()) return std::nullopt;
    return system_clock::now() - age;
}

}  // namespace tervix::platform
