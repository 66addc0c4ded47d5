#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One window application per user, and how tervix: URLs reach it: the first start listens for
// later ones; a later start hands its URLs (or, with none, a request to come forward) to it and
// ends.
namespace tervix::app {

// Whether `argument` is a tervix: URL (the scheme matched without case).
[[nodiscard]] bool isSchemeUrl(std::string_view argument);

enum class InstanceClaim {
    thisProcess,  // this start is the user's window application: it goes on to open its window
    handedOver,   // the running instance took every URL, or came forward: end with status 0
    notTaken,     // an instance runs but did not answer in time: end without a second window
};

// Entry, window role, before the window application starts. Listens for later starts (under
// the runtime folder's lock, so of two starts at once only one listens); when another instance
// already listens, hands it each tervix: URL among `arguments`, or asks it to come forward when
// there is none. The URLs of a start that becomes the instance are kept for its own window
// application. Where no listener can be made at all, this start goes on without one.
[[nodiscard]] InstanceClaim claimWindowInstance(std::span<const std::string_view> arguments);

// Receives URLs in arrival order on the main queue; the delegate's application(_:open:).
using OpenUrls = std::function<void(std::vector<std::string> urls)>;

// Window role, once launched: registers this program as the scheme's handler (in the
// background), then hands first the kept URLs, then every URL received from a later start, to
// `open` on the main queue. After each later start, URL or not, `comeForward` brings the window
// back, also when it was closed and no tray icon can show it. Called once per process, after
// claimWindowInstance; what arrived before it is handed over in arrival order.
void startUrlDelivery(OpenUrls open, std::function<void()> comeForward);

// Tests only: ends this process's instance (its listener stops and removes its socket) and
// forgets what was kept, pending and where it went, so that nothing of it outlives the test: a
// child forked later would inherit the listener without its thread.
void resetUrlDeliveryForTesting();

}  // namespace tervix::app
