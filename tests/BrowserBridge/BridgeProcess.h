#pragma once

// The real bridge program as a browser runs it: frames written to its standard input and read
// back from its standard output while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Json/Json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ProgramRun.h"

namespace tervix::testing {

inline std::string frameOf(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string out(sizeof length, '\0');
    std::memcpy(out.data(), &length, sizeof length);
    out += body;
    return out;
}

class BridgeProcess {
public:
    // `prefix` runs before the program (setpriv and its switches, for another user).
    BridgeProcess(const std::vector<std::string>& env, const std::vector<std::string>& prefix = {}) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        stdin_.reset(in[1]);
        stdout_.reset(out[0]);
        platform::UniqueFd childIn(in[0]);
        platform::UniqueFd childOut(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
        std::vector<std::string> argv = prefix;
        argv.emplace_back((tervix::testing::binDir() + "/TervixBrowserBridge"));
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<std::string> envCopy = env;
        std::vector<char*> envp;
        for (auto& e : envCopy)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BridgeProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // Stops and resumes the program: what changes meanwhile reaches it all at once.
    [[nodiscard]] bool pause() { return pid_ > 0 && stopChild(pid_, status_); }
    void resume() const { ::kill(pid_, SIGCONT); }

    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    bool sendMessage(std::string_view json) { return write(frameOf(json)); }
    void closeInput() { stdin_.reset(); }
    void closeOutput() { stdout_.reset(); }

    // The next frame's body, or nothing when none arrives within `limit`.
    std::optional<std::string> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::uint32_t length = 0;
        std::string prefix;
        if (!readExactly(prefix, sizeof length, limit)) return std::nullopt;
        std::memcpy(&length, prefix.data(), sizeof length);
        std::string body;
        if (!readExactly(body, length, limit)) return std::nullopt;
        return body;
    }
    std::optional<platform::json::Value> readMessage(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto body = readFrame(limit);
        if (!body) return std::nullopt;
        return platform::json::parse(*body);
    }

    // The exit status, -1 when it ended by a signal or did not end within `limit`.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!status_) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            ::usleep(10000);
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

private:
    bool readExactly(std::string& into, size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        into.resize(count);
        size_t filled = 0;
        while (filled < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd fd{stdout_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::read(stdout_.get(), into.data() + filled, count - filled);
            if (n <= 0) return false;
            filled += static_cast<size_t>(n);
        }
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    platform::UniqueFd stdin_;
    platform::UniqueFd stdout_;
};

}  // namespace tervix::testing
