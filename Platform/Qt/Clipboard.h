#pragma once

#include <string>
#include <string_view>

// The desktop's general clipboard, as plain text. Main thread only, with a Qt application.
namespace tervix::platform::clipboard {

// Clears the clipboard, then puts `text` on it as a plain string.
void setString(std::string_view text);
// The clipboard's plain text, or "" when it holds none.
[[nodiscard]] std::string string();

}  // namespace tervix::platform::clipboard
