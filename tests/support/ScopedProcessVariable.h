#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tervix::testing {

// Sets a variable of the real process environment while it lives, for tools run as children
// (they inherit `environ`, not the components' injected environment).
class ScopedProcessVariable {
public:
    ScopedProcessVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedProcessVariable() {
        if (previous_)
            ::setenv(name_, previous_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    ScopedProcessVariable(const ScopedProcessVariable&) = delete;
    ScopedProcessVariable& operator=(const ScopedProcessVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

}  // namespace tervix::testing
