#include "Platform/Browser/Browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "Platform/Tools/ChildEnvironment.h"

namespace tervix::platform::browser {
namespace {

std::mutex recorderMutex;
RecordingBrowser* recorder = nullptr;

}  // namespace

void open(const std::string& url) {
    {
        const std::lock_guard lock(recorderMutex);
        if (recorder != nullptr) {
            const std::lock_guard inner(recorder->mutex_);
            recorder->urls_.push_back(url);
            return;
        }
    }
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own, so the browser outlives us and never reads our terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const tools::ChildEnvironmentBlock environment;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environment.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return;
    // Reaped off the caller's thread: xdg-open may wait for the browser it starts.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

RecordingBrowser::RecordingBrowser() {
    const std::lock_guard lock(recorderMutex);
    recorder = this;
}

RecordingBrowser::~RecordingBrowser() {
    const std::lock_guard lock(recorderMutex);
    recorder = nullptr;
}

std::vector<std::string> RecordingBrowser::urls() const {
    const std::lock_guard lock(mutex_);
    return urls_;
}

}  // namespace tervix::platform::browser
