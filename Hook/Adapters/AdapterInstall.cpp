/*
 * Builds the shell command a tool runs, picks the events the hooks profile allows, and writes the
 * hooks file, reporting a failed write both in the log and on standard error.
 */
#include "Hook/Adapters/AdapterInstall.h"

#include <cstdio>

#include "Platform/FileSystem/AtomicWrite.h"

namespace tervix::AdapterInstall {

std::string hookCommand(std::string_view binaryPath, std::string_view app) {
    std::string command = "'";
    for (const char c : binaryPath) {
        // Closes the quote, adds an escaped one and reopens: /a/b'c with app x gives '/a/b'\''c'
        // --app x --profile x.
        if (c == '\'') {
            command += "'\\''";
        } else {
            command += c;
        }
    }
    command += "' --app ";
    command += app;
    command += " --profile ";
    command += app;
    return command;
}

std::vector<std::string_view> selectEvents(const std::optional<HooksProfile::Tool>& profile,
                                           std::span<const InstallableEvent> events) {
    std::vector<std::string_view> selected;
    // A disabled entry wins over any events table.
    if (profile && !profile->enabled) return selected;
    for (const InstallableEvent& event : events) {
        if (profile && profile->events) {
            const auto found = profile->events->find(std::string(event.profileSwitch));
            // Missing from the table counts the same as switched off.
            if (found == profile->events->end() || !found->second) continue;
        }
        selected.push_back(event.name);
    }
    return selected;
}

bool writeHooksFile(const platform::Logger& logger, const std::string& file, const std::optional<std::string>& content,
                    std::string_view failedFormat, std::string_view installedFormat) {
    // Absent content returns false without logging anything.
    if (!content) return false;
    if (const auto written = platform::fs::writeFileKeepingMode(file, *content); !written) {
        logger.error(failedFormat, written.error);
        // Whoever ran the install reads why on standard error too, not only in the log store.
        std::string line(failedFormat);
        // Only the first %{public}s is filled with the error; a format without it is printed as it
        // stands.
        if (const size_t at = line.find("%{public}s"); at != std::string::npos)
            line.replace(at, std::string_view("%{public}s").size(), written.error);
        std::fprintf(stderr, "tvx-hook: %s\n", line.c_str());
        return false;
    }
    logger.notice(installedFormat, file);
    return true;
}

}  // namespace tervix::AdapterInstall
