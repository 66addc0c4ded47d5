#include "Shared/DiagLog.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Paths/Paths.h"

namespace tervix::DiagLog {
namespace {

constexpr std::string_view kSystemPath = "/private/tmp/dev.tervix.setup/diag.log";
constexpr mode_t kFileMode = 0644;

std::atomic<std::uint64_t> sizeCap{kDefaultSizeCap};

platform::DispatchQueue& queue() {
    static auto* shared =
        new std::shared_ptr<platform::DispatchQueue>(platform::DispatchQueue::serial("dev.tervix.diaglog"));
    return **shared;
}

// HH:mm:ss.SSS in local time.
std::string formatTime(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void writeLine(const std::string& line) {
    static const platform::Logger log("dev.tervix.setup.proxymonitor", "diag");
    (void)platform::fs::appendRotatingSharedFile(path(), line, kFileMode, sizeCap.load(), log);
}

}  // namespace

std::string path() {
    return platform::paths::hostPath(kSystemPath);
}

void setSizeCap(std::uint64_t bytes) {
    sizeCap = bytes;
}

void log(std::string_view tag, std::string_view message) {
    std::string line = formatTime(std::chrono::system_clock::now());
    line += " [";
    line += tag;
    line += "] ";
    line += message;
    line += '\n';
    queue().async([line = std::move(line)] { writeLine(line); });
}

void flush() {
    queue().sync([] {});
}

}  // namespace tervix::DiagLog
