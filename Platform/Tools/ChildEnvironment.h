#pragma once

#include <string>
#include <vector>

namespace tervix::platform::tools {

// Variables every child started from now on gets on top of this process's own environment.
// setenv while other threads start children (which read `environ`) is undefined behaviour; this
// overlay is guarded by a lock instead and leaves the process's own environment as it is.
// A name that is empty or holds '=' or a NUL cannot be a variable and is ignored.
void setChildEnvironment(const std::string& name, const std::string& value);

// A child's environment as "NAME=value" entries: this process's variables, each one the overlay
// names replaced by the overlay's value, then the overlay's other variables.
[[nodiscard]] std::vector<std::string> childEnvironment();

// The same as a null-terminated array for posix_spawn and exec; its pointers live as long as it.
class ChildEnvironmentBlock {
public:
    ChildEnvironmentBlock();
    [[nodiscard]] char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace tervix::platform::tools
