#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace tervix::testing {

// A private network namespace for one test: loopback up with 10.77.0.1/32 on it, so traffic
// to that address never leaves the namespace. Removed when destroyed.
class NetNamespace {
public:
    static constexpr const char* kAddress = "10.77.0.1";

    // None, with the reason in `whyNot`, where namespaces or network administration rights
    // are unavailable.
    [[nodiscard]] static std::unique_ptr<NetNamespace> create(std::string& whyNot);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    [[nodiscard]] const std::string& name() const { return name_; }
    // An argument vector that runs `argv` inside the namespace.
    [[nodiscard]] std::vector<std::string> inside(const std::vector<std::string>& argv) const;
    [[nodiscard]] ChildResult run(const std::vector<std::string>& argv, const ChildOptions& options = {}) const;
    // A thread that enters the namespace before running `work`: sockets it makes live there.
    [[nodiscard]] std::thread thread(std::function<void()> work) const;

private:
    explicit NetNamespace(std::string name) : name_(std::move(name)) {}
    std::string name_;
};

}  // namespace tervix::testing
