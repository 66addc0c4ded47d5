#include "tests/support/ProgramRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/WaitFor.h"

namespace tervix::testing {

ProgramRun::ProgramRun(std::vector<std::string> argv, const std::vector<std::string>& environment,
                       const std::optional<std::string>& errorsFile) {
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    std::vector<std::string> envCopy = environment;
    std::vector<char*> env;
    for (auto& item : envCopy)
        env.push_back(item.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    struct Destroy {
        posix_spawn_file_actions_t* actions;
        ~Destroy() { posix_spawn_file_actions_destroy(actions); }
    } destroy{&actions};
    if (errorsFile)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
}

bool stopChild(pid_t pid, std::optional<int>& status) {
    if (status || ::kill(pid, SIGSTOP) != 0) return false;
    bool stopped = false;
    waitFor(
        [&] {
            int got = 0;
            if (::waitpid(pid, &got, WNOHANG | WUNTRACED) == pid) {
                if (WIFSTOPPED(got))
                    stopped = true;
                else
                    status = got;
            }
            return stopped || status.has_value();
        },
        std::chrono::seconds(10));
    return stopped;
}

void ProgramRun::kill9() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
}

bool ProgramRun::stop() {
    return pid_ > 0 && stopChild(pid_, status_);
}

void ProgramRun::resume() const {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGCONT);
}

std::optional<int> ProgramRun::exitStatus(std::chrono::milliseconds limit) {
    waitFor(
        [&] {
            if (status_) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
        },
        limit);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
}

}  // namespace tervix::testing
