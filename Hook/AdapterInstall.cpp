/*
 * Builds a tool's hook command, filters installable events by the hooks profile, and writes a
 * hooks file, logging the outcome.
 */
#include "Hook/AdapterInstall.h"

#include "Platform/FileSystem/AtomicWrite.h"

namespace tervix::AdapterInstall {

std::string hookCommand(std::string_view binaryPath, std::string_view app) {
    std::string command = "'";
    for (const char c : binaryPath) {
        // Ends the quote, adds an escaped quote and reopens: /a/b'c becomes '/a/b'\''c'.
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
    if (profile && !profile->enabled) return selected;
    for (const InstallableEvent& event : events) {
        // With a table present, an event whose switch is missing or false is skipped.
        if (profile && profile->events) {
            const auto found = profile->events->find(std::string(event.profileSwitch));
            if (found == profile->events->end() || !found->second) continue;
        }
        selected.push_back(event.name);
    }
    return selected;
}

bool writeHooksFile(const platform::Logger& logger, const std::string& file, const std::optional<std::string>& content,
                    std::string_view failedFormat, std::string_view installedFormat) {
    // Nothing is logged when content is absent.
    if (!content) return false;
    // The write's error text fills the failure format; the file path fills the success one.
    if (const auto written = platform::fs::writeFileKeepingMode(file, *content); !written) {
        logger.error(failedFormat, written.error);
        return false;
    }
    logger.notice(installedFormat, file);
    return true;
}

}  // namespace tervix::AdapterInstall
