// Runs the browser sign-in as the Setup tab starts it and waits for it to finish.
//
// sign_in_harness --tool <name> --api-url <url>
// Exits 0 once the credential was stored and the signed-in notification posted, 1 after 30 s.
#include <chrono>
#include <cstdio>

#include "App/SignIn/SignInFlow.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/RunLoop/RunLoop.h"
#include "tests/tools/HarnessOptions.h"

int main(int argc, char** argv) {
    using namespace tervix;
    const auto options = harness::parseOptions(argc, argv);
    if (!options) return 2;
    bool signedIn = false;
    platform::NotificationCenter::defaultCenter().addObserver(
        std::string(app::SignInFlow::signedInNotification), [&](const platform::NotificationCenter::UserInfo& info) {
            std::printf("signed in: %s\n", info.at("tool").c_str());
            signedIn = true;
        });
    app::SignInFlow::shared().begin(harness::option(*options, "tool", "connect"), harness::option(*options, "api-url"),
                                    std::nullopt);
    platform::RunLoop::main().runUntil([&] { return signedIn; }, std::chrono::seconds(30));
    return signedIn ? 0 : 1;
}
