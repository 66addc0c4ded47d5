/*
 * Makes a given absolute program the desktop's handler of the tervix scheme. execValue quotes the
 * program path by desktop-entry rules, desktopEntry wraps that in a whole entry, and
 * registerHandler writes the entry into the user's applications folder before having xdg-mime name
 * it the default for the scheme's MIME type. Each step that fails stops there and returns a
 * RegistrationResult carrying the reason.
 */
#include "Platform/UrlScheme/SchemeRegistration.h"

#include <chrono>
#include <filesystem>

#include "Platform/Env/Environment.h"
#include "Platform/FileSystem/AtomicWrite.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/UrlScheme/ControlCharacters.h"

namespace tervix::platform::urlscheme {
namespace {

// How long registerHandler waits for xdg-mime before reporting that it timed out.
constexpr std::chrono::seconds kXdgMimeTimeout{15};

}  // namespace

std::string applicationsFolder() {
    // A relative XDG_DATA_HOME is invalid and ignored, as for every other reader of it.
    if (auto data = environment().get("XDG_DATA_HOME"); data && data->starts_with('/'))
        return paths::join(*data, "applications");
    return paths::join(paths::homeDirectory(), ".local/share/applications");
}

std::optional<std::string> execValue(std::string_view program) {
    // The entry is line-based, so a line feed in the path would end the Exec line early.
    if (!program.starts_with('/') || hasControlCharacter(program)) return std::nullopt;
    // Quoting escapes ", `, $ and \ with a backslash; the value is then a string value, whose own
    // escaping doubles every backslash; "%" is doubled so it is never read as a field code.
    std::string value = "\"";
    // Example: /opt/a"b%c becomes "/opt/a\\"b%%c" %u, and each backslash in the path becomes four.
    for (const char c : program) {
        switch (c) {
            case '"':
            case '`':
            case '$':
                value += "\\\\";
                value += c;
                break;
            case '\\':
                value += "\\\\\\\\";
                break;
            case '%':
                value += "%%";
                break;
            default:
                value += c;
        }
    }
    // The desktop replaces %u with the one URL being opened.
    value += "\" %u";
    return value;
}

std::optional<std::string> desktopEntry(std::string_view program) {
    auto exec = execValue(program);
    if (!exec) return std::nullopt;
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tervix Setup\n"
           "Exec=" +
           *exec +
           "\n"
           "NoDisplay=true\n"
           "MimeType=" +
           std::string(kMimeType) + ";\n";
}

RegistrationResult registerHandler(const std::string& program) {
    const auto entry = desktopEntry(program);
    if (!entry) return {false, "program path cannot be written in a desktop entry: " + program};
    const std::string folder = applicationsFolder();
    std::error_code ec;
    // create_directories succeeds when the folder already exists, so running this again does not
    // fail here.
    std::filesystem::create_directories(folder, ec);
    if (ec) return {false, "cannot create " + folder + ": " + ec.message()};
    const std::string path = paths::join(folder, kDesktopEntryName);
    // The entry must be in place before xdg-mime runs, because the tool names it by its file name.
    if (auto written = fs::writeFileKeepingMode(path, *entry, 0644); !written) return {false, written.error};

    const auto run =
        tools::runTool(std::string(kXdgMime), {"default", std::string(kDesktopEntryName), std::string(kMimeType)},
                       kXdgMimeTimeout, {.captureErrors = true});
    if (!run.started) return {false, "xdg-mime could not be started"};
    if (run.timedOut) return {false, "xdg-mime timed out"};
    if (run.exitStatus != 0)
        return {false, "xdg-mime default failed with status " + std::to_string(run.exitStatus) + ": " + run.errors};
    return {true, {}};
}

}  // namespace tervix::platform::urlscheme
