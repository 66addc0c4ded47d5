#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tervix::browserbridge::Registrar {

inline constexpr std::string_view kHostName = "ai.tervix.bridge";
inline constexpr std::string_view kExtId = "hkdpcmanbjfogelikcpnamdhjbgfoile";
inline constexpr std::string_view kFallbackProgramPath =
    "/Applications/Tervix Setup.app/Contents/Helpers/TervixBrowserBridge";

// The system-wide manifest folders of Chrome, Edge, Chromium and Brave, in that order, as the
// system names them (mapped to this host on use).
[[nodiscard]] std::array<std::string, 4> browserDirs();

// The running program's absolute path, every link resolved, from its first argument; the
// fallback program path when that names no file.
[[nodiscard]] std::string selfPath(std::string_view argv0);

// Writes the manifest into every folder, each on its own; returns the manifests (host paths,
// each once) it could not write. (`register` is a keyword, hence the longer names.)
[[nodiscard]] std::vector<std::string> registerHost(std::string_view argv0);
// Removes the manifest from every folder; returns those still there that it could not remove.
// A manifest that is absent is not a failure.
[[nodiscard]] std::vector<std::string> unregisterHost();

}  // namespace tervix::browserbridge::Registrar
