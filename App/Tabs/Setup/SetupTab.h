#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Common/Globals.h"
#include "App/SignIn/ConnectClient.h"
#include "App/Tabs/Setup/SetupTabModel.h"

namespace tervix::platform {
class DispatchQueue;
}

namespace tervix::app {

class AppDelegate;
class SignInFlow;

// The Setup tab of the delegate's window and the connect state behind it (the application's
// own sign-in, kept in the Keychain and in the profile file). It reads and writes the
// delegate's fields, all on the main thread; background fetches hold the tab weakly and hand
// their result back to the main loop.
class SetupTab {
public:
    // What the tab reaches outside itself; empty members keep the real behaviour.
    struct Hooks {
        std::function<QWidget*()> panel;     // the Setup tab's panel
        std::function<void(int)> selectTab;  // the window's tab selection
        std::function<void()> terminate;     // default: ends the application
        std::function<void()> updateHealthPill;
        std::function<void(const std::string&)> installToolClicked;
        std::function<void(const std::string&)> uninstallToolClicked;
        SignInFlow* signInFlow = nullptr;  // default: the shared flow
        std::function<std::vector<RemoteAgent>(const std::string&, const std::string&)> listAgents;
    };

    SetupTab(AppDelegate& delegate, Hooks hooks);
    ~SetupTab();
    SetupTab(const SetupTab&) = delete;
    SetupTab& operator=(const SetupTab&) = delete;

    // The model of what renderSetupTab would show now.
    [[nodiscard]] SetupTabModel model() const;
    void renderSetupTab();
    void _buildSignInCard(const Frame& frame, QWidget* into);
    void _buildHealthPill(QWidget* into, int w);
    void _buildCloseButton(QWidget* into, int w);
    void _buildToolCard(const ToolCardModel& card, QWidget* into);

    void loadConnectState();
    void saveConnectState();
    void refreshAgentsList();
    void signInClicked();
    void signOutClicked();
    void openApiKeysHelp();
    void doCancel();
    void openTroubleshoot();

private:
    void signedIn();
    void signOutFailed(const std::string& why);
    [[nodiscard]] static bool connectKeyInProfileFile();
    void setMessage(std::string_view text, const Rgba& colour);
    // Fetches the agents on the global queue, then stores them and renders on the main loop.
    void fetchAgents(std::string apiUrl, std::string apiKey);

    AppDelegate& delegate_;
    Hooks hooks_;
    std::shared_ptr<platform::DispatchQueue> agentsQueue_;
    // Why the last sign-out left the user signed in; shown in the banner until a sign-out or a
    // sign-in succeeds.
    std::optional<std::string> signOutError_;
    // Queued work holds a weak copy: once the tab is gone it does nothing.
    std::shared_ptr<SetupTab> self_;
};

}  // namespace tervix::app
