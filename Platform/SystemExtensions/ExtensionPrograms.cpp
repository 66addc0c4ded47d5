#include "Platform/SystemExtensions/ExtensionPrograms.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Tools/ToolRunner.h"

extern char** environ;

namespace tervix::platform::sysext {
namespace {

using namespace std::chrono_literals;

bool isZombieOrGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

std::string executableOf(int pid) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0) return "";
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

bool isRunning(int pid, const std::string& program) {
    if (pid <= 0 || isZombieOrGone(pid)) return false;
    const std::string exe = executableOf(pid);
    // A program whose file was replaced since it started still counts as itself.
    return exe == program || exe == program + " (deleted)";
}

int startProgram(const std::string& program) {
    std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
    UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    int pidPipe[2];
    if (!devNull || ::pipe2(pidPipe, O_CLOEXEC) != 0) return 0;
    UniqueFd pidRead(pidPipe[0]);
    UniqueFd pidWrite(pidPipe[1]);
    // Closed by a successful exec, so once it reads end-of-file the program runs as itself.
    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) return 0;
    UniqueFd execRead(execPipe[0]);
    UniqueFd execWrite(execPipe[1]);
    // Twice forked with a session of its own: the program belongs to no requesting process, and
    // nobody is left to reap it but init. Only async-signal-safe calls after fork.
    const pid_t middle = ::fork();
    if (middle < 0) return 0;
    if (middle == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(devNull.get(), STDIN_FILENO);
            ::dup2(devNull.get(), STDOUT_FILENO);
            ::dup2(devNull.get(), STDERR_FILENO);
            ::execve(program.c_str(), argv.data(), environ);
            const int error = errno;
            (void)!::write(execWrite.get(), &error, sizeof error);
            ::_exit(127);
        }
        const int started = child > 0 ? child : 0;
        (void)!::write(pidWrite.get(), &started, sizeof started);
        ::_exit(0);
    }
    pidWrite.reset();
    execWrite.reset();
    int pid = 0;
    if (::read(pidRead.get(), &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = 0;
    int status = 0;
    ::waitpid(middle, &status, 0);
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(execRead.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == 0 ? pid : 0;
}

void stopProgram(int pid, const std::string& program, const std::vector<std::string>& exitCleanup) {
    if (isRunning(pid, program)) {
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!isZombieOrGone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (!isZombieOrGone(pid)) ::kill(pid, SIGKILL);
    }
    if (!exitCleanup.empty() && !program.empty()) (void)tools::runTool(program, exitCleanup, 30s);
}

}  // namespace tervix::platform::sysext
