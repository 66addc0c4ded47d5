#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Platform/Env/Environment.h"

namespace tervix::testing {

// A fresh folder below the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A temporary sandbox for one test: HOME and the sandbox root point into a TempDir, and the
// components see `env` (extend it with env.set) instead of the process environment.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] const std::string& home() const { return home_; }
    [[nodiscard]] const std::string& root() const { return root_; }
    // Where a system path such as /private/tmp/dev.tervix.setup lands in this sandbox.
    [[nodiscard]] std::string hostPath(const std::string& systemPath) const;
    // Environment variables for a child process run inside this sandbox.
    [[nodiscard]] std::vector<std::string> childEnvironment() const;

    platform::MapEnvironment env;

private:
    TempDir dir_;
    std::string home_;
    std::string root_;
    std::string previousRoot_;
    platform::ScopedEnvironment scope_;
};

void writeFile(const std::string& path, std::string_view content);
[[nodiscard]] std::string readFile(const std::string& path);
// The lines of `text`, without their line feeds.
[[nodiscard]] std::vector<std::string> lines(const std::string& text);

}  // namespace tervix::testing
