/*
 * Parses tvx-hook's arguments into a CommandLine in one left-to-right pass, and maps the chosen
 * app to the process name that the configuration loader asks the control plane about.
 */
#include "Hook/Entry/CommandLine.h"

#include "Platform/Process/CommandLine.h"

namespace tervix {

CommandLine CommandLine::parse(std::span<const std::string_view> argv) {
    CommandLine line;
    size_t i = 1;  // argument zero is the program's path
    while (i < argv.size()) {
        const std::string_view arg = argv[i];
        // An option word is never an option's value: "--event --profile p" lacks the event and
        // still names the profile.
        const bool hasValue = i + 1 < argv.size() && !argv[i + 1].starts_with("-");
        if (arg == "--profile" && hasValue) {
            line.requestedProfile = std::string(argv[i + 1]);
            i += 2;
        } else if (arg == "--app" && hasValue) {
            line.app = std::string(argv[i + 1]);
            i += 2;
        } else if (arg == "--event" && hasValue) {
            line.event = std::string(argv[i + 1]);
            i += 2;
        } else if (arg == "--install-cursor" || arg == "--install-copilot") {
            line.installApp = arg == "--install-cursor" ? "cursor" : "copilot";
            i += 1;
        } else {
            // Only the first bad argument is recorded, and later ones are just stepped over; for
            // example, a trailing "--app" gives "--app needs a value".
            if (!line.skipped) {
                const bool valueMissing = arg == "--profile" || arg == "--app" || arg == "--event";
                line.skipped =
                    valueMissing ? std::string(arg) + " needs a value" : platform::commandline::problemWith(arg);
            }
            i += 1;
        }
    }
    return line;
}

// Any other app value, including an unrecognised one, falls through to "claude".
std::string_view CommandLine::processName() const {
    if (app == "cursor") return "Cursor";
    if (app == "copilot") return "copilot";
    return "claude";
}

}  // namespace tervix
