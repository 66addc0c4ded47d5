/*
 * Builds the Trouble tab on the main thread and runs the doctor, the service status query, the
 * service commands and the reset on global queues. draw() discards the panel's children and
 * rebuilds them from troubleTabModel, a pure function of the delegate's cached records, the
 * profile file, the profiles and the last service answer; each button maps to a handler through
 * its Action. Background work captures a weak_ptr to self_ and posts its results to the main run
 * loop, where it locks the pointer before touching any state. queryService keeps at most one
 * status query out at a time and flags one repeat rather than queuing more.
 */
#include "App/Tabs/Trouble/TroubleTab.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QStyle>
#include <set>

#include "App/Common/Globals.h"
#include "App/SignIn/ProfileFile.h"
#include "App/Tabs/Trouble/DiagnosticsReport.h"
#include "App/Tabs/Trouble/HealthPill.h"
#include "App/Tabs/Trouble/TroubleBuilders.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/FlippedView.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/RoundedBox.h"
#include "App/Window/Controls/Subviews.h"
#include "App/Window/Controls/VerticalScrollArea.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Qt/Alerts.h"
#include "Platform/Qt/Clipboard.h"
#include "Platform/Qt/QtText.h"
#include "Platform/RunLoop/RunLoop.h"

namespace tervix::app {
namespace {

using Action = TroubleTabModel::Action;

// The tool's arguments for the watcher service; a restart runs uninstall and then install, in one
// work item.
const std::vector<std::string> kServiceInstall{"cowork", "service", "install"};
const std::vector<std::string> kServiceUninstall{"cowork", "service", "uninstall"};

using platform::qt::qstring;

// Colours, font and frame all come from the model, whose frame is already in the document's
// top-down coordinates; enabling the button and connecting its click are left to draw().
PillButton* pillButton(QWidget* into, const TroubleTabModel::Button& model) {
    auto* button = new PillButton(qstring(model.title), into);
    button->setPillColor(toQColor(model.pill));
    button->setPillTextColor(toQColor(model.text));
    QFont font = button->font();
    font.setPixelSize(model.fontSize);
    font.setWeight(model.semibold ? QFont::DemiBold : QFont::Medium);
    button->setFont(font);
    button->setGeometry(model.frame.x, model.frame.y, model.frame.width, model.frame.height);
    return button;
}

}  // namespace

// self_ owns nothing, since its deleter does nothing: it exists only so that queued work can hold
// a weak_ptr that expires when the tab's members are destroyed. The doctor runs on a
// user-initiated queue, while the status query and the service commands share a standard one.
TroubleTab::TroubleTab(AppDelegate& delegate, Hooks hooks)
    : delegate_(delegate),
      hooks_(std::move(hooks)),
      doctorQueue_(platform::DispatchQueue::global(platform::QualityOfService::userInitiated)),
      commandQueue_(platform::DispatchQueue::global(platform::QualityOfService::standard)),
      self_(this, [](TroubleTab*) {}) {
    if (!hooks_.runChecks) hooks_.runChecks = NativeHealthCheck::runChecks;
    if (!hooks_.detectInstallStatus) hooks_.detectInstallStatus = NativeInstallStatus::detectInstallStatus;
    if (!hooks_.tvxPath) hooks_.tvxPath = resolveTvxPath;
    if (!hooks_.now) hooks_.now = std::chrono::system_clock::now;
}

TroubleTab::~TroubleTab() = default;

std::optional<std::string> TroubleTab::tvxPath() const {
    return hooks_.tvxPath();
}

// An injected Alerts takes precedence; otherwise the system dialogs are created on first use and
// kept in systemAlerts_, given a lambda that reads the delegate's window.
platform::Alerts& TroubleTab::alerts() {
    if (hooks_.alerts != nullptr) return *hooks_.alerts;
    if (!systemAlerts_) systemAlerts_ = platform::Alerts::system([this] { return delegate_.window.get(); });
    return *systemAlerts_;
}

// Runs the status query synchronously on the calling thread; queryService is the background form,
// used by renders.
_SvcState TroubleTab::_detectCoworkService() const {
    return app::_detectCoworkService(tvxPath(), hooks_.statusTimeout);
}

// Without a panel the sizes stay at zero. While the doctor runs, the records are left absent, so
// the model shows the running card instead of the previous results. The profile text and the
// profiles are read again on every call.
TroubleTabModel TroubleTab::model() {
    QWidget* panel = hooks_.panel ? hooks_.panel() : nullptr;
    TroubleTabInputs inputs;
    inputs.panelWidth = panel ? panel->width() : 0;
    inputs.panelHeight = panel ? panel->height() : 0;
    if (panel) inputs.scrollerWidth = panel->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, panel);
    if (!doctorRunning_) inputs.records = delegate_.cachedDoctorResults;
    inputs.doctorRunning = doctorRunning_;
    inputs.profileText = DiagnosticsReport::readProfileText();
    inputs.profiles = readAllProfiles();
    inputs.service = lastService_;
    return troubleTabModel(inputs);
}

// The tab is drawn first from the last known service state, so it appears at once; the query's
// answer draws it a second time.
void TroubleTab::renderTroubleshootTab() {
    draw();
    queryService();
}

void TroubleTab::queryService() {
    if (!hooks_.panel || !hooks_.panel()) return;
    // A render while a query is out asks once more when it answers: the state may have changed
    // since that query began (a service command finished meanwhile).
    if (serviceQueryOut_) {
        serviceQueryAgain_ = true;
        return;
    }
    // The flags are set here and cleared only in the reply posted to the main loop, so only the
    // main thread touches them. The work item captures copies of the hooks, not the tab.
    serviceQueryOut_ = true;
    serviceQueryAgain_ = false;
    commandQueue_->async([weak = std::weak_ptr<TroubleTab>(self_), post = platform::RunLoop::main().poster(),
                          tvx = hooks_.tvxPath, timeout = hooks_.statusTimeout] {
        // This skips the work if the tab is already gone before it starts; once the tool call has
        // begun, it is not interrupted.
        if (weak.expired()) return;
        _SvcState state = app::_detectCoworkService(tvx(), timeout);
        post([weak, state = std::move(state)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            self->serviceQueryOut_ = false;
            self->lastService_ = std::move(state);
            self->draw();
            // Because the flag is a bool, any number of renders during one query lead to exactly
            // one further query; that query resets the flag when it starts.
            if (self->serviceQueryAgain_) self->queryService();
        });
    });
}

void TroubleTab::draw() {
    QWidget* panel = hooks_.panel ? hooks_.panel() : nullptr;
    if (!panel) return;
    // A redraw keeps the reader's place.
    const auto* oldScroll = panel->findChild<QScrollArea*>("troubleScroll");
    const int scrolled = oldScroll ? oldScroll->verticalScrollBar()->value() : 0;
    removeAllSubviews(panel);
    const TroubleTabModel tab = model();
    auto* scroll = new VerticalScrollArea(panel);
    scroll->setObjectName("troubleScroll");
    scroll->setGeometry(tab.scroll.x, tab.scroll.y, tab.scroll.width, tab.scroll.height);
    auto* document = new FlippedView();
    // The document is a FlippedView, so the model's y values, measured from the top, are used as
    // they are.
    document->resize(tab.documentWidth, tab.documentHeight);
    for (const auto& header : tab.headers)
        (void)_sectionHeader(document, header.y, tab.documentWidth, header.title);
    for (const auto& card : tab.cards)
        (void)_statusCard(document, card.y, tab.documentWidth, card.ok, card.text);
    for (const auto& model : tab.buttons) {
        PillButton* button = pillButton(document, model);
        button->setEnabled(model.enabled);
        QObject::connect(button, &QPushButton::clicked, [this, action = model.action] {
            switch (action) {
                case Action::reRunDoctor:
                    return reRunDoctorClicked();
                case Action::copyDiagnostics:
                    return copyDiagnosticsClicked();
                case Action::installWatcher:
                    return installWatcherClicked();
                case Action::restartWatcher:
                    return restartWatcherClicked();
                case Action::uninstallWatcher:
                    return uninstallWatcherClicked();
                case Action::nuclearReset:
                    return nuclearResetClicked();
            }
        });
    }
    scroll->setWidget(document);
    // The value is restored after setWidget, so the range already covers the new document;
    // QScrollBar clamps a value past the new maximum.
    scroll->verticalScrollBar()->setValue(scrolled);
    scroll->show();
}

void TroubleTab::reRunDoctorClicked() {
    runDoctorInBackground();
}

// Built on the calling thread from the delegate's current status and cached records, with the time
// taken from the now hook.
std::string TroubleTab::diagnosticsReport() const {
    return DiagnosticsReport::build(hooks_.now(), delegate_.currentStatus, delegate_.cachedDoctorResults,
                                    DiagnosticsReport::readProfileText());
}

void TroubleTab::copyDiagnosticsClicked() {
    platform::clipboard::setString(diagnosticsReport());
    (void)alerts().runModal({.messageText = "Diagnostics copied",
                             .informativeText = "Paste into email / Slack / GitHub. Secrets are masked.",
                             .buttons = {"OK"}});
}

void TroubleTab::installWatcherClicked() {
    _serviceCmd(kServiceInstall);
}

void TroubleTab::uninstallWatcherClicked() {
    _serviceCmd(kServiceUninstall);
}

// Uninstall and install run in one work item, so the install only starts after the uninstall has
// returned.
void TroubleTab::restartWatcherClicked() {
    serviceCommands({kServiceUninstall, kServiceInstall});
}

void TroubleTab::_serviceCmd(std::vector<std::string> arguments) {
    serviceCommands({std::move(arguments)});
}

// Without a tool path nothing runs and nothing is redrawn. The weak pointer is checked before each
// command, so a tab destroyed midway skips the rest. _runSync's result is not looked at: the
// outcome shows only through the service state that each posted render queries again.
void TroubleTab::serviceCommands(std::vector<std::vector<std::string>> commands) {
    const auto path = tvxPath();
    if (!path) return;
    commandQueue_->async([weak = std::weak_ptr<TroubleTab>(self_), post = platform::RunLoop::main().poster(),
                          path = *path, commands = std::move(commands), timeout = hooks_.childTimeout] {
        for (const auto& arguments : commands) {
            if (weak.expired()) return;
            _runSync(path, arguments, timeout);
            post([weak] {
                if (auto self = weak.lock()) self->renderTroubleshootTab();
            });
        }
    });
}

void TroubleTab::nuclearResetClicked() {
    const auto answer = alerts().runModal(
        {.style = platform::AlertStyle::warning,
         .messageText = "Remove all Tervix integration?",
         .informativeText = "Strips hooks, MCP servers, and launchd services. API keys in ~/.tervix/config are "
                            "KEPT so you can reinstall later.",
         .buttons = {"Remove", "Cancel"}});
    // Only the first button, "Remove", goes on; any other answer leaves everything untouched.
    if (!answer.firstButton()) return;
    // The reader is built here on the main thread from the delegate's statusReadings and the
    // detect hook, but it is called later on the background queue.
    commandQueue_->async([weak = std::weak_ptr<TroubleTab>(self_), post = platform::RunLoop::main().poster(),
                          tvx = hooks_.tvxPath, timeout = hooks_.childTimeout,
                          read = delegate_.statusReadings.reader(hooks_.detectInstallStatus)] {
        if (weak.expired()) return;
        const auto path = tvx();
        if (!path) return;
        // Each available tool's profile gets a "claude-code remove", then the service is
        // uninstalled, each with the child timeout and none of the results checked.
        for (const Tool& tool : tools) {
            if (!tool.available) continue;
            _runSync(*path, {"claude-code", "remove", "--global", "--profile", std::string(tool.profile)}, timeout);
        }
        _runSync(*path, kServiceUninstall, timeout);
        // Read here, off the interface thread, like every other read of the status.
        post([weak, reading = read()]() mutable {
            auto self = weak.lock();
            if (!self) return;
            (void)self->delegate_.statusReadings.take(std::move(reading), self->delegate_.currentStatus);
            if (self->hooks_.renderSetupTab) self->hooks_.renderSetupTab();
            self->renderTroubleshootTab();
            self->updateHealthPill();
        });
    });
}

void TroubleTab::runDoctorInBackground() {
    // The tab says the checks are running, so a re-run shows it was heard.
    doctorRunning_ = true;
    draw();
    doctorQueue_->async([weak = std::weak_ptr<TroubleTab>(self_), post = platform::RunLoop::main().poster(),
                         detect = hooks_.detectInstallStatus, runChecks = hooks_.runChecks] {
        if (weak.expired()) return;
        // A set: the profiles come sorted, so the records come out the same from run to run.
        const std::set<std::string> profiles = detect().configuredProfiles;
        std::vector<NativeHealthCheck::Record> records;
        for (const std::string& profile : profiles) {
            auto checks = runChecks(profile);
            records.insert(records.end(), std::make_move_iterator(checks.begin()),
                           std::make_move_iterator(checks.end()));
        }
        // The pill uses doctorLook here ("Not set up", "Healthy" or "N issue(s)"), which is worded
        // differently from look() in updateHealthPill.
        HealthPill::Look look = HealthPill::doctorLook(!profiles.empty(), records);
        post([weak, records = std::move(records), look = std::move(look)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // The cache is written and the flag cleared before draw(), so the redraw shows the new
            // records and enables the re-run button again.
            self->delegate_.cachedDoctorResults = std::move(records);
            self->doctorRunning_ = false;
            self->showOnPill(look);
            self->draw();
        });
    });
}

void TroubleTab::updateHealthPill() {
    if (!delegate_.healthPillLabel || !delegate_.healthPillDot) return;
    // look() gets the cached results, absent before the first doctor run, and whether any
    // available tool's profile is configured in the current status.
    showOnPill(HealthPill::look(delegate_.cachedDoctorResults, HealthPill::anyToolConfigured(delegate_.currentStatus)));
}

void TroubleTab::showOnPill(const HealthPill::Look& look) {
    if (delegate_.healthPillLabel) delegate_.healthPillLabel->setText(qstring(look.text));
    // The dot is recoloured only when it is a RoundedBox; the label is updated on its own null
    // check.
    if (auto* dot = dynamic_cast<RoundedBox*>(delegate_.healthPillDot.data())) dot->setFillColor(toQColor(look.dot));
}

}  // namespace tervix::app
