#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/AtomicWrite.h"

// The hooks files that tvx-hook's install modes write for Cursor and Copilot, as the setup
// application reads them (which profiles they wire) and takes our entries out of them again.
namespace tervix::app::ToolHooksFiles {

// ~/.cursor/hooks.json, shared with other tools' entries.
[[nodiscard]] std::string cursorPath();
// ~/.copilot/hooks/tervix.json, ours alone.
[[nodiscard]] std::string copilotPath();

// The hooks file of a profile wired through its own file ("cursor", "copilot"), else nothing.
[[nodiscard]] std::optional<std::string> pathForProfile(std::string_view profile);

// Takes our entries out of the profile's hooks file: from Cursor's every entry whose command
// runs tvx-hook (other tools' entries and members stay), and Copilot's file, which holds nothing
// else, goes whole. Ok when nothing of ours is left, a missing file included; otherwise `error`
// names the file and says why (it cannot be read, is not a JSON object, or cannot be written).
[[nodiscard]] platform::fs::WriteResult removeOurEntries(std::string_view profile);

}  // namespace tervix::app::ToolHooksFiles
