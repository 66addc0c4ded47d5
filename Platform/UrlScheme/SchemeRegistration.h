#pragma once

#include <optional>
#include <string>
#include <string_view>

// Makes the setup application the desktop's handler of tervix: URLs, through a desktop entry
// in the user's XDG data folder and the desktop's default-application table.
namespace tervix::platform::urlscheme {

inline constexpr std::string_view kScheme = "tervix";
inline constexpr std::string_view kMimeType = "x-scheme-handler/tervix";
inline constexpr std::string_view kDesktopEntryName = "dev.tervix.setup.desktop";
inline constexpr std::string_view kXdgMime = "/usr/bin/xdg-mime";

// The user's applications folder: $XDG_DATA_HOME/applications when that is an absolute path,
// else ~/.local/share/applications.
[[nodiscard]] std::string applicationsFolder();

// The Exec value that runs `program` (an absolute path) with the URL: the path quoted by the
// desktop-entry rules, then "%u". None for a path those rules cannot carry (relative, or
// holding a control character such as a line feed).
[[nodiscard]] std::optional<std::string> execValue(std::string_view program);

// The whole desktop entry for `program`; none when execValue has none.
[[nodiscard]] std::optional<std::string> desktopEntry(std::string_view program);

struct RegistrationResult {
    bool ok = false;
    std::string error;  // why not, for a log line
    explicit operator bool() const { return ok; }
};

// Writes the desktop entry (replacing an older one whole) and names it the default handler of
// the scheme with xdg-mime. Running it again changes nothing.
[[nodiscard]] RegistrationResult registerHandler(const std::string& program);

}  // namespace tervix::platform::urlscheme
