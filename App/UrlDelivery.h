#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How tervix: URLs reach the one window application of this user: a start with such a URL
// hands it to the running instance, or else keeps it for the window application it becomes.
namespace tervix::app {

// Whether `argument` is a tervix: URL (the scheme matched without case).
[[nodiscard]] bool isSchemeUrl(std::string_view argument);

// Entry, window role: hands each tervix: URL among `arguments` to the running instance. True
// when there were some and the instance took every one: the process then ends with status 0.
// Otherwise the URLs not taken are kept for this process's own window application.
[[nodiscard]] bool forwardUrlArguments(std::span<const std::string_view> arguments);

// Receives URLs in arrival order on the main queue; the delegate's application(_:open:).
using OpenUrls = std::function<void(std::vector<std::string> urls)>;

// Window role, once launched: registers this program as the scheme's handler (in the
// background), listens for the URLs of later starts, and hands first the kept URLs, then every
// received one, to `open` on the main queue. Called once per process.
void startUrlDelivery(OpenUrls open);

}  // namespace tervix::app
