#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/PropertyList/PropertyList.h"

namespace tervix::platform {

// The managed property list of `domain`: per user under the given short name, or machine-wide
// when `user` is empty, as the system names it ("/Library/Managed Preferences/...").
[[nodiscard]] std::string managedPreferencesPath(std::string_view domain, std::string_view user = {});

// A managed property list's top dictionary. Only a regular file (never a symlink) owned by
// root and writable by nobody else counts: device management writes these as root, and a list
// any other user could plant must not hand out credentials. In a sandbox its owner stands in
// for root. Nothing when the file is missing, untrusted or no dictionary, or when the reader
// refuses it (too large, too deep): that reason is logged once per version of the file.
[[nodiscard]] std::optional<plist::Value> readManagedPreferences(const std::string& systemPath);

// The preferences of one domain for the current user: values forced by device management (the
// user's managed list, then the machine-wide one) first, then the user's own store, a JSON
// object in ~/Library/Preferences/<domain>.json.
class UserDefaults {
public:
    explicit UserDefaults(std::string suiteName) : suiteName_(std::move(suiteName)) {}

    [[nodiscard]] std::optional<plist::Value> object(std::string_view key) const;

private:
    std::string suiteName_;
};

}  // namespace tervix::platform
