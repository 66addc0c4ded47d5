/*
 * Gets scheme URLs from a process's arguments to the running instance, or keeps them in a
 * process-wide list for this process's own window application. forwardUrlArguments runs first:
 * each scheme URL that forwardUrl does not report as delivered goes into the kept list, under
 * keptMutex. startUrlDelivery later empties that list and posts it to open on the main run loop
 * before it starts the listener. It also registers the scheme in the background and stores the
 * listener for the rest of the process.
 */
#include "App/UrlDelivery.h"

#include <memory>
#include <mutex>
#include <utility>

#include "App/SystemLog.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/UrlScheme/SchemeRegistration.h"
#include "Platform/UrlScheme/UrlForwarding.h"

namespace tervix::app {
namespace {

namespace urlscheme = platform::urlscheme;

// Every read and write of keptUrls() holds this mutex.
std::mutex keptMutex;
std::vector<std::string>& keptUrls() {
    static std::vector<std::string> urls;
    return urls;
}

// Lives as long as the process: the socket is the application's for all of its life.
std::unique_ptr<urlscheme::UrlListener>& listener() {
    static std::unique_ptr<urlscheme::UrlListener> instance;
    return instance;
}

void registerScheme() {
    const std::string program = platform::paths::ownExecutablePath("");
    // A failed registration is only logged; delivery still starts.
    if (auto registered = urlscheme::registerHandler(program); !registered)
        systemLog("tervix: URL scheme registration failed: " + registered.error);
}

}  // namespace

bool isSchemeUrl(std::string_view argument) {
    // An argument with no colon is never a scheme URL; otherwise only the text before the first
    // colon is compared.
    const auto colon = argument.find(':');
    return colon != std::string_view::npos &&
           platform::text::equalsIgnoringAsciiCase(argument.substr(0, colon), urlscheme::kScheme);
}

bool forwardUrlArguments(std::span<const std::string_view> arguments) {
    bool any = false;
    bool allTaken = true;
    for (const std::string_view argument : arguments) {
        if (!isSchemeUrl(argument)) continue;
        any = true;
        if (urlscheme::forwardUrl(argument) == urlscheme::ForwardResult::delivered) continue;
        allTaken = false;
        const std::lock_guard lock(keptMutex);
        keptUrls().emplace_back(argument);
    }
    // False when no argument was a scheme URL, so an ordinary start goes on; a single URL that was
    // not delivered also makes it false.
    return any && allTaken;
}

void startUrlDelivery(OpenUrls open) {
    platform::DispatchQueue::global()->async(registerScheme);

    // The kept URLs go first: they came before any a later start can send.
    std::vector<std::string> kept;
    {
        const std::lock_guard lock(keptMutex);
        // The swap leaves the shared list empty, so each kept URL is handed to open at most once.
        kept.swap(keptUrls());
    }
    if (!kept.empty()) platform::RunLoop::main().post([open, kept = std::move(kept)] { open(kept); });

    auto started =
        urlscheme::UrlListener::start([open](std::string url) { open(std::vector<std::string>{std::move(url)}); });
    // Without a listener, URLs from later starts have nowhere to go; this is only logged.
    if (started.listener)
        listener() = std::move(started.listener);
    else
        systemLog("tervix: URLs from later starts cannot reach this instance: " + started.error);
}

}  // namespace tervix::app
