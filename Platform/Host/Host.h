#pragma once

#include <string>

namespace tervix::platform::host {

// The computer's name as shown to people (the pretty host name when one is set, else the
// network host name); empty when the system gives none.
[[nodiscard]] std::string localizedName();

// The network host name of this process's machine; empty when unknown.
[[nodiscard]] std::string processHostName();

// The operating system's version for display, with version and build:
// "Version 12 (Build 6.1.0-18-amd64)".
[[nodiscard]] std::string osVersionString();

// The short (login) name of the user this process runs as; empty when unknown.
[[nodiscard]] std::string userShortName();

// The login name of this process's real user id, from the password database; empty when
// the uid has no entry.
[[nodiscard]] std::string loginName();

// A fresh random (version 4) UUID in canonical upper-case text: 8-4-4-4-12 hex digits.
[[nodiscard]] std::string randomUUID();

// This process's temporary folder: TMPDIR when set and non-empty, else the system's, mapped
// into the sandbox when one is set.
[[nodiscard]] std::string temporaryDirectory();

}  // namespace tervix::platform::host
