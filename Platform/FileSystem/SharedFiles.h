#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Log/Log.h"

// Folders that root services and one login user's programs share: the shared state folder
// below the world-writable temporary folder, and the saved network-extension configuration.
//
// Who counts: root, the agent user (the login user named by a root-owned setting that the
// installer writes) and the reading process's own user. A file counts only when it is a
// regular file (never through a symlink, never a FIFO, socket or device), has one link, is
// not writable by group or others and belongs to one of them, in a real folder with the same
// properties. So root services trust root and the agent user, and a login user's programs
// trust root, the agent user and themselves: nothing a third user made is ever read.
namespace tervix::platform::fs {

// The setting: one line holding a login name or a numeric uid; the file and its folder must
// belong to root and be writable by nobody else.
inline constexpr std::string_view kAgentUserSetting = "/Library/Preferences/dev.tervix.setup/agent-user";

// The agent user's uid, or nothing when the setting is missing, untrusted or names nobody.
[[nodiscard]] std::optional<uid_t> agentUser();

struct SharedFile {
    std::optional<std::string> text;  // the content, when the file was read
    bool ignored = false;             // present but not trusted; `log` has been told why
};

// Reads a shared file. A missing or unreadable file gives no text; a file present but not
// trusted gives no text and `ignored`, and its reason is logged once per change of the file.
[[nodiscard]] SharedFile readSharedFile(const std::string& path, const Logger& log);

// Opens an existing shared folder to read and clean up, judged as the folder of a shared file
// is: never created and never through a symlink (O_NOFOLLOW|O_DIRECTORY). Nothing when it is
// missing or not trusted (the reason logged once per change). Its files are then read and
// removed through the descriptor, so a link put in the folder's place leads nowhere else.
[[nodiscard]] UniqueFd openSharedFolderToRead(const std::string& path, const Logger& log);
// Reads `name` in a folder opened as above, on the terms of readSharedFile; `path` names the
// file in a log line.
[[nodiscard]] SharedFile readSharedFileAt(int directory, const std::string& name, const std::string& path,
                                          const Logger& log);

// Opens the shared folder for writing. Created when missing (mode 0755) by root or by the
// agent user (by any user while no agent user is set); root gives a folder it creates, or one
// of its own, to the agent user so that both sides can write whichever started first. Nothing
// when it is missing or not trusted (the reason logged once per change). Writers work through
// the returned descriptor: the agent user may move the folder and leave a symlink in its
// place, which must not lead root's writes elsewhere.
[[nodiscard]] UniqueFd openSharedDirectory(const std::string& path, const Logger& log);

// Whole-file replace of a shared file, in a folder opened as above.
[[nodiscard]] bool writeSharedFile(const std::string& path, std::string_view data, mode_t mode, const Logger& log);
// The same, but only while no file of that name exists; an existing one is never replaced.
[[nodiscard]] bool createSharedFile(const std::string& path, std::string_view data, mode_t mode, const Logger& log);

// Appends to a shared file, in a folder opened as above, never through a symlink and only to a
// regular file with one name: a hard link the folder's other writer made to a file of root's
// must not receive the data. A file that would grow past `sizeCap` first moves to "<name>.1".
// The file is left with `mode`, whoever created it.
[[nodiscard]] bool appendRotatingSharedFile(const std::string& path, std::string_view data, mode_t mode,
                                            std::uint64_t sizeCap, const Logger& log);

}  // namespace tervix::platform::fs
