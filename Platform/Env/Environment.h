#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervix::platform {

// The process environment behind a narrow interface, so tests can supply their own
// variables instead of calling setenv.
class Environment {
public:
    virtual ~Environment() = default;
    // Absent and empty are different answers.
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view name) const = 0;
    // Every variable as (name, value), for the few callers that walk the whole environment.
    [[nodiscard]] virtual std::vector<std::pair<std::string, std::string>> variables() const { return {}; }
};

// The real environment of this process.
class ProcessEnvironment final : public Environment {
public:
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const override;
};

// A fixed set of variables, for tests.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
    void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
    [[nodiscard]] std::optional<std::string> get(std::string_view name) const override;
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> variables() const override;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// The environment the components read; the process environment unless a test installed another.
const Environment& environment();

// Installs `env` for the lifetime of this object (tests only).
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const Environment& env);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const Environment* previous_;
};

}  // namespace tervix::platform
