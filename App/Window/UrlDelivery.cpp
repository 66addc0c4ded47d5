#include "App/Window/UrlDelivery.h"

#include <memory>
#include <mutex>
#include <utility>

#include "App/Common/SystemLog.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Paths/OwnPath.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/UrlScheme/SchemeRegistration.h"
#include "Platform/UrlScheme/UrlForwarding.h"

namespace tervix::app {
namespace {

namespace urlscheme = platform::urlscheme;

// What came before the window application could take it; all of it is handed over in order
// by startUrlDelivery.
struct Delivery {
    std::mutex mutex;
    std::vector<std::string> kept;     // this start's own URLs
    std::vector<std::string> pending;  // later starts' URLs, "" for one that only asked to come forward
    OpenUrls open;                     // set once the kept and pending ones are handed over
    std::function<void()> comeForward;
};

Delivery& delivery() {
    static Delivery instance;
    return instance;
}

// Lives as long as the process: the socket is the application's for all of its life.
std::unique_ptr<urlscheme::UrlListener>& listener() {
    static std::unique_ptr<urlscheme::UrlListener> instance;
    return instance;
}

void registerScheme() {
    const std::string program = platform::paths::ownExecutablePath("");
    if (auto registered = urlscheme::registerHandler(program); !registered)
        systemLog("tervix: URL scheme registration failed: " + registered.error);
}

void deliver(OpenUrls& open, const std::function<void()>& comeForward, std::string url) {
    if (!url.empty()) open(std::vector<std::string>{std::move(url)});
    comeForward();
}

// On the main queue, once per later start.
void received(std::string url) {
    OpenUrls open;
    std::function<void()> comeForward;
    {
        Delivery& state = delivery();
        const std::lock_guard lock(state.mutex);
        if (!state.open) {
            state.pending.push_back(std::move(url));
            return;
        }
        open = state.open;
        comeForward = state.comeForward;
    }
    deliver(open, comeForward, std::move(url));
}

// This start's URLs, or a request to come forward when it has none, to the listening instance.
urlscheme::ForwardResult handOver(const std::vector<std::string>& urls) {
    if (urls.empty()) return urlscheme::forwardActivation();
    for (const std::string& url : urls) {
        if (const auto result = urlscheme::forwardUrl(url); result != urlscheme::ForwardResult::delivered)
            return result;
    }
    return urlscheme::ForwardResult::delivered;
}

}  // namespace

bool isSchemeUrl(std::string_view argument) {
    const auto colon = argument.find(':');
    return colon != std::string_view::npos &&
           platform::text::equalsIgnoringAsciiCase(argument.substr(0, colon), urlscheme::kScheme);
}

InstanceClaim claimWindowInstance(std::span<const std::string_view> arguments) {
    std::vector<std::string> urls;
    for (const std::string_view argument : arguments) {
        if (!isSchemeUrl(argument)) continue;
        if (urlscheme::isForwardableUrl(argument))
            urls.emplace_back(argument);
        else
            systemLog("tervix: a URL argument that is empty, too long or holds control characters was ignored");
    }
    // A second round only when the instance ended between our listening and our handing over.
    for (int round = 0; round < 2; ++round) {
        auto started = urlscheme::UrlListener::start(received);
        if (started.status != urlscheme::ListenStatus::otherInstance) {
            if (started.listener)
                listener() = std::move(started.listener);
            else
                systemLog("tervix: later starts cannot reach this instance: " + started.error);
            Delivery& state = delivery();
            const std::lock_guard lock(state.mutex);
            state.kept.insert(state.kept.end(), urls.begin(), urls.end());
            return InstanceClaim::thisProcess;
        }
        const auto result = handOver(urls);
        if (result == urlscheme::ForwardResult::delivered) return InstanceClaim::handedOver;
        if (result != urlscheme::ForwardResult::noInstance) break;
    }
    systemLog("tervix: the running instance did not take this start; no second window is opened");
    return InstanceClaim::notTaken;
}

void startUrlDelivery(OpenUrls open, std::function<void()> comeForward) {
    platform::DispatchQueue::global()->async(registerScheme);
    // One block on the main queue hands over what is waiting and only then lets later starts
    // through directly, so everything arrives in the order it came: kept URLs first.
    platform::RunLoop::main().post([open = std::move(open), comeForward = std::move(comeForward)]() mutable {
        Delivery& state = delivery();
        std::vector<std::string> kept;
        std::vector<std::string> pending;
        {
            const std::lock_guard lock(state.mutex);
            kept.swap(state.kept);
            pending.swap(state.pending);
            state.open = open;
            state.comeForward = comeForward;
        }
        if (!kept.empty()) open(std::move(kept));
        for (std::string& url : pending)
            deliver(open, comeForward, std::move(url));
    });
}

void resetUrlDeliveryForTesting() {
    listener().reset();
    Delivery& state = delivery();
    const std::lock_guard lock(state.mutex);
    state.kept.clear();
    state.pending.clear();
    state.open = nullptr;
    state.comeForward = nullptr;
}

}  // namespace tervix::app
