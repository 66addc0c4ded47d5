#pragma once

#include <string>
#include <string_view>

namespace tervix::platform::text {

// Unicode lower case of valid UTF-8 text, independent of the user's locale; ASCII text takes
// a fast road.
[[nodiscard]] std::string lowercased(std::string_view utf8);

// Unicode upper case of valid UTF-8 text, on the same terms ("ß" becomes "SS").
[[nodiscard]] std::string uppercased(std::string_view utf8);

}  // namespace tervix::platform::text
