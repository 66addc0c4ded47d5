#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::paths {

// The current user's home folder: HOME when set and non-empty, else the password database.
std::string homeDirectory();

// Joins path pieces with exactly one "/" between them.
std::string join(std::string_view base, std::string_view name);

// Maps an absolute path as the system names it (/private/tmp/dev.tervix.setup/...,
// /Library/Keychains/...) to this host: /private/tmp becomes the temporary folder, the
// browsers' native-messaging folders their Linux folders below /etc, the application's folder
// /opt/tervix, and everything moves below the sandbox root when one is set. Relative paths
// are unchanged.
std::string hostPath(std::string_view systemPath);

// The sandbox root: TERVIX_SANDBOX_ROOT from the environment unless set here; "" for none.
std::string sandboxRoot();
void setSandboxRoot(std::string root);

// The folder part and the last component of a path.
std::string_view parentOf(std::string_view path);
std::string_view fileName(std::string_view path);

}  // namespace tervix::platform::paths

namespace tervix::platform::paths {

// An id from outside (a session id, a run id) as one file name that can never leave its
// folder: "%", "/" and NUL are percent-encoded, and so are the dots of "." and ".."; everything
// else is kept.
std::string safeFileName(std::string_view id);

}  // namespace tervix::platform::paths
