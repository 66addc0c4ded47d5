#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Values the whole setup application reads, set once at entry and never changed afterwards.
namespace tervix::app {

inline constexpr std::string_view kInstallDir = "/usr/local/bin";

// The user configuration folder: the home folder followed by "/.tervix".
[[nodiscard]] const std::string& kConfigDir();
// The profile file: kConfigDir() followed by "/config".
[[nodiscard]] const std::string& configPath();
// The default control-plane base URL.
[[nodiscard]] const std::string& kApiUrl();

// Deployment settings: compiled defaults that "settings.json" in the bundle's resources folder
// overrides member by member.
struct AppSettings {
    std::string apiUrl;
    std::string hostedApiHost;     // host name of the hosted control plane
    std::string hostedWebDomain;   // tenants' web hosts are <slug>.<domain>
    std::string defaultWebSignIn;  // web sign-in address when no tenant is known
};

inline constexpr std::string_view kSettingsFileName = "settings.json";

[[nodiscard]] const AppSettings& appSettings();

// Sets every value above; the entry calls it before anything else, later readers only read.
void initializeGlobals();
// Forgets the values so the next read works them out again from HOME and the bundle (tests).
void resetGlobalsForTesting();

struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
};

[[nodiscard]] constexpr Rgba white(double level, double alpha) {
    return {level, level, level, alpha};
}

inline constexpr Rgba kAccent{0.322, 0.996, 0.792, 1};
inline constexpr Rgba kBg{0.067, 0.071, 0.086, 1};
inline constexpr Rgba kBorder = white(1, 0.08);
inline constexpr Rgba kText = white(1, 0.9);
inline constexpr Rgba kMuted = white(1, 0.45);
inline constexpr Rgba kDim = white(1, 0.25);
inline constexpr Rgba kWarning{1, 0.6, 0.2, 1};

// One coding tool the application can wire up; `profile` names its profile-file section and
// its Keychain account.
struct Tool {
    std::string_view id;
    std::string_view profile;
    std::string_view name;
    std::string_view desc;
    bool available = true;
};

// Unavailable rows get no card and are skipped by every flow that walks the table.
inline constexpr std::array<Tool, 5> tools{{
    {"claude-code", "claude-code", "Claude Code", "Observability + governance for Claude Code CLI", true},
    {"claude-cowork", "claude-cowork", "Claude Cowork", "Multi-agent governance for Cowork sessions", true},
    {"cursor", "cursor", "Cursor", "Observability + governance for Cursor (1.7+ hooks)", true},
    {"windsurf", "windsurf", "Windsurf", "Governance for Windsurf by Codeium", false},
    {"copilot", "copilot", "GitHub Copilot", "Observability + governance for GitHub Copilot", true},
}};

// The separately installed `tvx` tool: the bundle's resources copy, else the one in
// kInstallDir, whichever is first an executable file for this user.
[[nodiscard]] std::optional<std::string> resolveTvxPath();

}  // namespace tervix::app
