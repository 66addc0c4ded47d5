/*
 * Runs the tool cards' install, agent-creation and uninstall flows. A button handler on the main
 * thread checks the delegate's state, records a run in toolRunsInFlight and disables the card's
 * buttons. It then queues the run with a snapshot of the connect credential. The run reports
 * through a Sink whose callbacks post each result to the main run loop, where showToolMsg, endRun
 * and finish write the delegate's fields. Every queued closure holds a weak pointer from self_, so
 * work arriving after destruction does nothing.
 */
#include "App/Tabs/Setup/ToolFlows.h"

#include <QComboBox>
#include <QLabel>

#include "App/Tabs/Setup/SetupTabModel.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Process/HeapTrimmer.h"
#include "Platform/Qt/Alerts.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {

namespace runs = ToolInstallRuns;

namespace {

std::shared_ptr<platform::DispatchQueue> orGlobal(std::shared_ptr<platform::DispatchQueue> queue,
                                                  platform::QualityOfService quality) {
    // A null queue falls back to the global queue of the given quality.
    return queue ? std::move(queue) : platform::DispatchQueue::global(quality);
}

// The picked agent's slug, or nothing when no item is selected or it stands for no text.
std::optional<std::string> pickedAgent(const QComboBox& picker) {
    // An index of −1 means nothing is selected; an item without string data also yields nothing.
    const int index = picker.currentIndex();
    if (index < 0) return std::nullopt;
    const QVariant object = picker.itemData(index);
    if (object.typeId() != QMetaType::QString) return std::nullopt;
    return object.toString().toStdString();
}

}  // namespace

ToolFlows::ToolFlows(AppDelegate& delegate, Hooks hooks)
    : delegate_(delegate), hooks_(std::move(hooks)), self_(this, [](ToolFlows*) {}) {
    // Both queues are filled here, so later code calls them without null checks.
    hooks_.installQueue = orGlobal(std::move(hooks_.installQueue), platform::QualityOfService::standard);
    hooks_.uninstallQueue = orGlobal(std::move(hooks_.uninstallQueue), platform::QualityOfService::userInitiated);
}

ToolFlows::~ToolFlows() = default;

void ToolFlows::installToolClicked(const std::string& profile) {
    if (profile.empty()) return;
    const auto picker = delegate_.perToolAgentPickers.find(profile);
    const Tool* tool = runs::toolForProfile(profile);
    // With no picker widget or no tool for the profile, the click does nothing and shows no
    // message.
    if (picker == delegate_.perToolAgentPickers.end() || !picker->second || tool == nullptr) return;
    // One run per card at a time, whatever the button's state.
    if (delegate_.toolRunsInFlight.contains(profile)) return;

    // signInFirst and pickAnAgent only show an error line and start no run; createAgent hands over
    // to the modal dialog.
    switch (runs::chooseInstall(delegate_.connectApiKey, pickedAgent(*picker->second))) {
        case runs::InstallChoice::signInFirst:
            _setToolMsg(profile, std::string(runs::kSignInFirst), true);
            return;
        case runs::InstallChoice::pickAnAgent:
            _setToolMsg(profile, std::string(runs::kPickAnAgent), true);
            return;
        case runs::InstallChoice::createAgent:
            runCreateAgentDialog(*tool);
            return;
        case runs::InstallChoice::install:
            break;
    }
    startRun(profile);
    // The line is posted, so by the time it is shown the run entry exists and the run receives a
    // copy of the line too.
    _setToolMsg(profile, std::string(runs::kInstalling), false);
    // The slug, credential, environment and sink are all taken on the main thread, so the queued
    // run never reads the delegate.
    hooks_.installQueue->async([weak = std::weak_ptr<ToolFlows>(self_), tool, slug = *pickedAgent(*picker->second),
                                connect = connectSnapshot(), environment = hooks_.environment, sink = sink()] {
        // This is checked only at the start; a run that is already going finishes, but its sink
        // posts through weak pointers, so its results are dropped once the flows are gone.
        if (weak.expired()) return;
        runs::runSingleToolInstall(*tool, slug, connect, environment, sink);
    });
}

void ToolFlows::runCreateAgentDialog(const Tool& tool) {
    const std::string profile(tool.profile);
    const runs::CreateAgentTexts texts = runs::createAgentTexts(tool);
    platform::Alert alert;
    alert.messageText = texts.message;
    alert.informativeText = texts.informative;
    alert.textFieldPlaceholder = texts.placeholder;
    alert.buttons = {texts.create, texts.cancel};
    const platform::AlertResponse response = alerts().runModal(alert);
    const auto name = runs::agentNameFromDialog(response.firstButton(), response.text);
    // A dismissed dialog or an empty name starts no run.
    if (!name) return;

    startRun(profile);
    _setToolMsg(profile, runs::creatingAgentMessage(*name), false);
    hooks_.installQueue->async([weak = std::weak_ptr<ToolFlows>(self_), tool = &tool, name = *name,
                                connect = connectSnapshot(), environment = hooks_.environment, sink = sink()] {
        if (weak.expired()) return;
        runs::createAgentAndInstall(*tool, name, connect, environment, sink);
    });
}

void ToolFlows::uninstallToolClicked(const std::string& profile) {
    // The in-flight check is made here and again when the sheet is answered, because a run may
    // start while the sheet is open.
    if (profile.empty() || delegate_.toolRunsInFlight.contains(profile)) return;
    QWidget* window = hooks_.mainWindow ? hooks_.mainWindow() : delegate_.window.get();
    // With no window there is no sheet and no run.
    if (window == nullptr) return;
    const runs::UninstallTexts texts = runs::uninstallTexts(profile);
    platform::Alert alert;
    alert.messageText = texts.message;
    alert.informativeText = texts.informative;
    alert.buttons = {texts.confirm, texts.cancel};
    alerts().beginSheet(
        *window, alert, [weak = std::weak_ptr<ToolFlows>(self_), profile](platform::AlertResponse answer) {
            auto self = weak.lock();
            // Only the first button, confirm, starts the uninstall.
            if (!self || !answer.firstButton() || self->delegate_.toolRunsInFlight.contains(profile)) return;
            self->startRun(profile);
            self->hooks_.uninstallQueue->async([weak, profile, connect = self->connectSnapshot(),
                                                environment = self->hooks_.environment, sink = self->sink()] {
                if (weak.expired()) return;
                runs::runUninstall(profile, connect, environment, sink);
            });
        });
}

void ToolFlows::_setToolMsg(const std::string& profile, const std::string& text, bool isError) {
    // Queued even on the main thread, so lines from every thread appear in call order.
    platform::RunLoop::main().post([weak = std::weak_ptr<ToolFlows>(self_), profile, text, isError] {
        // A line posted after the flows are destroyed is dropped.
        if (auto self = weak.lock()) self->showToolMsg(profile, text, isError);
    });
}

void ToolFlows::showToolMsg(const std::string& profile, const std::string& text, bool isError) {
    // The line belongs to the card as it stands now: once the card's state changes, the line
    // no longer speaks for it.
    const Tool* tool = runs::toolForProfile(profile);
    // An unknown profile records no state, so its kept line never matches a card and
    // makeSetupTabModel never shows it.
    const std::optional<CardState> state =
        tool ? std::optional(toolCardState(*tool, delegate_.currentStatus)) : std::nullopt;
    if (const auto run = delegate_.toolRunsInFlight.find(profile); run != delegate_.toolRunsInFlight.end())
        run->second = {text, isError, state};
    // The line is kept even when the card has no label, so a rebuilt card can show it.
    delegate_.toolMessageLines[profile] = {text, isError, state};
    const auto found = delegate_.perToolMessageLabels.find(profile);
    if (found == delegate_.perToolMessageLabels.end() || !found->second) return;
    found->second->setText(QString::fromStdString(text));
    setLabelColour(found->second, toQColor(isError ? kErrorRed : kAccent));
}

void ToolFlows::startRun(const std::string& profile) {
    // Assigning an empty state replaces any earlier message held for the run.
    delegate_.toolRunsInFlight[profile] = {};
    setButtonsEnabled(profile, false);
}

// Only the sink's failed path reaches here; a finished run goes through finish, which re-renders
// the tab instead of re-enabling buttons.
void ToolFlows::endRun(const std::string& profile) {
    delegate_.toolRunsInFlight.erase(profile);
    setButtonsEnabled(profile, true);
}

void ToolFlows::setButtonsEnabled(const std::string& profile, bool enabled) {
    const auto found = delegate_.perToolInstallBtns.find(profile);
    if (found == delegate_.perToolInstallBtns.end() || !found->second) return;
    // The card's install and uninstall buttons both carry the profile as their name.
    QWidget* card = found->second->parentWidget();
    for (PillButton* button : card->findChildren<PillButton*>(QString::fromStdString(profile)))
        button->setEnabled(enabled);
}

runs::ConnectSnapshot ToolFlows::connectSnapshot() const {
    // These are copies taken when the run starts, so a sign-out during the run does not change
    // what the run uses.
    return {delegate_.connectApiUrl, delegate_.connectApiKey};
}

runs::Sink ToolFlows::sink() const {
    // Everything is handed to the main loop in the order the run makes it, so doctor records
    // and a refreshed agent list are in place before the tab is rebuilt.
    const auto weak = std::weak_ptr<ToolFlows>(self_);
    // The poster is taken here on the main thread; the callbacks run on the run's queue and only
    // post, each one rechecking the weak pointer when the work is run.
    const auto onMain = [weak, post = platform::RunLoop::main().poster()](std::function<void(ToolFlows&)> work) {
        post([weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        });
    };
    runs::Sink out;
    out.message = [onMain](const std::string& profile, const std::string& text, bool isError) {
        onMain([profile, text, isError](ToolFlows& self) { self.showToolMsg(profile, text, isError); });
    };
    // A failed run only clears its in-flight entry and re-enables the buttons: there is no status
    // reread and no render.
    out.failed = [onMain](const std::string& profile) { onMain([profile](ToolFlows& self) { self.endRun(profile); }); };
    out.agentsFetched = [onMain](std::vector<RemoteAgent> agents) {
        onMain(
            [agents = std::move(agents)](ToolFlows& self) mutable { self.delegate_.cachedAgents = std::move(agents); });
    };
    out.doctorResults = [onMain](std::vector<NativeHealthCheck::Record> records) {
        onMain([records = std::move(records)](ToolFlows& self) mutable {
            self.delegate_.cachedDoctorResults = std::move(records);
        });
    };
    // The status is read here, on the run's queue: a hooks file of many megabytes takes seconds to
    // parse, which the interface thread must not spend.
    out.installed = [onMain, read = delegate_.statusReadings.reader(hooks_.detectInstallStatus)](
                        const std::string& profile, const std::string& summary, bool isError) {
        auto reading = read();
        // The run's and the read's parses leave the allocator's arena full of small free chunks,
        // which the next larger free there gathers up: here, not on the interface thread.
        platform::HeapTrimmer::trimFreeHeap();
        onMain([profile, summary, isError, reading = std::move(reading)](ToolFlows& self) mutable {
            self.finish(profile, summary, isError, std::move(reading));
        });
    };
    // An uninstall ends exactly as an install does: reread the status, trim the heap, then finish.
    out.uninstalled = out.installed;
    return out;
}

void ToolFlows::finish(const std::string& profile, const std::string& text, bool isError,
                       InstallStatusReadings::Reading reading) {
    // The entry is erased before the render, so the rebuilt card's buttons come back enabled.
    delegate_.toolRunsInFlight.erase(profile);
    (void)delegate_.statusReadings.take(std::move(reading), delegate_.currentStatus);
    if (hooks_.renderSetupTab) hooks_.renderSetupTab();
    // The summary is posted after take has updated currentStatus, so it is stamped with the card's
    // new state and goes to the kept lines, since the run is gone.
    _setToolMsg(profile, text, isError);
    if (hooks_.updateHealthPill) hooks_.updateHealthPill();
}

platform::Alerts& ToolFlows::alerts() {
    if (hooks_.alerts != nullptr) return *hooks_.alerts;
    // The system alerts object is made on first use and then kept; its window getter captures
    // this, which is valid because systemAlerts_ is a member and dies with the object.
    if (!systemAlerts_)
        systemAlerts_ = platform::Alerts::system(
            [this]() -> QWidget* { return hooks_.mainWindow ? hooks_.mainWindow() : delegate_.window.get(); });
    return *systemAlerts_;
}

}  // namespace tervix::app
