/*
 * Builds and drives the Setup tab: a message when the Mac is managed, a sign-in card when signed
 * out, or a scrolling list of per-tool cards when signed in, with a health pill and a close button
 * added in every state. renderSetupTab() removes all of the panel's children and rebuilds them
 * from a SetupTabModel that model() assembles from the AppDelegate, managed configuration, device
 * enrollment and the profile file. Widgets that other code updates later are stored in the
 * delegate as they are built. Sign-in and sign-out move the connect credential between the
 * Keychain, the profile file and the delegate, and background agent fetches reach the tab only
 * through a weak pointer and a post to the main loop.
 */
#include "App/Tabs/Setup/SetupTab.h"

#include <QApplication>
#include <QLabel>
#include <algorithm>

#include "App/Provisioning/AppDeviceEnrollment.h"
#include "App/Provisioning/CatalogSyncer.h"
#include "App/Provisioning/ManagedConfigBridge.h"
#include "App/SignIn/KeychainStore.h"
#include "App/SignIn/ProfileFile.h"
#include "App/SignIn/SignInFlow.h"
#include "App/Tabs/Kit/Isolated.h"
#include "App/Theme/Palette.h"
#include "App/Window/AppDelegate.h"
#include "App/Window/Controls/ElidingLabel.h"
#include "App/Window/Controls/FlippedView.h"
#include "App/Window/Controls/PillButton.h"
#include "App/Window/Controls/PopUpButton.h"
#include "App/Window/Controls/RoundedBox.h"
#include "App/Window/Controls/RoundedTextField.h"
#include "App/Window/Controls/Subviews.h"
#include "App/Window/Controls/TextButton.h"
#include "App/Window/Controls/VerticalScrollArea.h"
#include "App/Window/Controls/WrappingLabel.h"
#include "Platform/Browser/Browser.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Notifications/NotificationCenter.h"
#include "Platform/Qt/QtText.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Url/Url.h"

namespace tervix::app {

namespace {

// One name serves as both the Keychain item's key and the profile name for the connect sign-in, so
// loading, saving and sign-out all refer to the same entry.
constexpr const char* kConnect = "connect";

using platform::qt::qstring;

void place(QWidget* widget, const Frame& frame) {
    widget->setGeometry(frame.x, frame.y, frame.width, frame.height);
}

void setFont(QWidget* widget, int pixelSize, QFont::Weight weight) {
    QFont font = widget->font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    widget->setFont(font);
}

// Any Label type used here must take (QString, parent) in its constructor, as QLabel does; the
// text is set only after the format is fixed to plain.
template <typename Label = QLabel>
Label* label(QWidget* parent, std::string_view text, int pixelSize, QFont::Weight weight, const QColor& colour,
             const Frame& frame) {
    auto* view = new Label(QString(), parent);
    // Tenants, e-mail addresses and messages come from servers: markup in them shows as written.
    view->setTextFormat(Qt::PlainText);
    view->setText(qstring(text));
    setFont(view, pixelSize, weight);
    setLabelColour(view, colour);
    place(view, frame);
    return view;
}

PillButton* pill(QWidget* parent, std::string_view title, const QColor& fill, const QColor& text, int pixelSize,
                 QFont::Weight weight, const Frame& frame) {
    auto* button = new PillButton(qstring(title), parent);
    button->setPillColor(fill);
    button->setPillTextColor(text);
    setFont(button, pixelSize, weight);
    place(button, frame);
    return button;
}

// Every card has the same translucent white fill and 1 px border, and only its corner radius
// changes.
RoundedBox* card(QWidget* parent, double cornerRadius, const Frame& frame) {
    auto* view = new RoundedBox(parent, toQColor(white(1, 0.03)), toQColor(white(1, 0.08)), 1, cornerRadius);
    place(view, frame);
    return view;
}

// Despite the name, this draws any flat filled shape with no border; the footer's separator line
// is one drawn with radius 0.
RoundedBox* dot(QWidget* parent, const Rgba& colour, double cornerRadius, const Frame& frame) {
    auto* view = new RoundedBox(parent, toQColor(colour), QColor(), 0, cornerRadius);
    place(view, frame);
    return view;
}

}  // namespace

SetupTab::SetupTab(AppDelegate& delegate, Hooks hooks)
    : delegate_(delegate),
      hooks_(std::move(hooks)),
      agentsQueue_(platform::DispatchQueue::global()),
      self_(this, [](SetupTab*) {}) {}

SetupTab::~SetupTab() = default;

SetupTabModel SetupTab::model() const {
    SetupInputs inputs;
    inputs.isManaged = ManagedConfigBridge::isManaged();
    inputs.deviceIdentityExists = AppDeviceEnrollment::identityExists();
    inputs.connectApiKey = delegate_.connectApiKey;
    inputs.connectTenantSlug = delegate_.connectTenantSlug;
    inputs.cachedAgents = delegate_.cachedAgents;
    inputs.currentStatus = delegate_.currentStatus;
    // The profile file is read only when an API key is present, so a signed-out model never sees
    // its profiles.
    if (!inputs.connectApiKey.empty()) inputs.profiles = readAllProfiles();
    inputs.hostedWebDomain = appSettings().hostedWebDomain;
    inputs.runsInFlight = delegate_.toolRunsInFlight;
    inputs.messageLines = delegate_.toolMessageLines;
    // Without a panel hook, or with one that returns null, the model is laid out for a 0 by 0
    // panel.
    QWidget* panel = hooks_.panel ? hooks_.panel() : nullptr;
    return makeSetupTabModel(inputs, panel ? panel->width() : 0, panel ? panel->height() : 0);
}

void SetupTab::renderSetupTab() {
    QWidget* panel = hooks_.panel ? hooks_.panel() : nullptr;
    if (!panel) return;
    // The delegate's per-tool maps point at widgets that this call has just removed, so they are
    // emptied before the new cards fill them again.
    removeAllSubviews(panel);
    delegate_.perToolAgentPickers.clear();
    delegate_.perToolStatusLabels.clear();
    delegate_.perToolStatusDots.clear();
    delegate_.perToolInstallBtns.clear();
    delegate_.perToolMessageLabels.clear();

    const int w = panel->width();
    const int h = panel->height();
    const SetupTabModel tab = model();
    switch (tab.state) {
        case SetupState::managed:
            // Only the managed state has no card; the health pill and close button are still added
            // below the switch.
            label<WrappingLabel>(panel, kManagedText, 13, QFont::Normal, toQColor(white(1, 0.7)),
                                 setupframes::managedLabel(w, h));
            break;
        case SetupState::signedOut:
            _buildSignInCard(setupframes::signInCard(w, h), panel);
            break;
        case SetupState::signedIn: {
            auto* footer = new QWidget(panel);
            place(footer, setupframes::footer(w, h));
            footer->setAutoFillBackground(true);
            QPalette footerPalette = footer->palette();
            footerPalette.setColor(QPalette::Window, toQColor(kBg));
            footer->setPalette(footerPalette);
            // A 0-radius dot serves as the one-line rule above the footer.
            dot(panel, white(1, 0.06), 0, setupframes::footerLine(w, h));

            auto* scroll = new VerticalScrollArea(panel);
            place(scroll, setupframes::scrollView(w, h));
            auto* document = new FlippedView();
            // The document is sized to the model's total height, so the scroll area can reach the
            // last tool card.
            document->resize(w, tab.documentHeight);
            scroll->setWidget(document);

            const Frame bannerFrame = setupframes::banner(w);
            auto* banner = new RoundedBox(document, toQColor(white(1, 0.03)), QColor(), 0, 8);
            place(banner, bannerFrame);
            dot(banner, kAccent, 4, setupframes::bannerDot());
            // A long tenant is cut in the middle, so the domain still shows; a sign-out that could
            // not clear the key says so here, where the user still reads "signed in".
            auto* bannerLabel = label<ElidingLabel>(banner, signOutError_.value_or(tab.bannerText), 12, QFont::Medium,
                                                    toQColor(signOutError_ ? kErrorRed : kText),
                                                    setupframes::bannerLabel(bannerFrame.width));
            bannerLabel->setElideMode(Qt::ElideMiddle);
            auto* signOut = new TextButton(qstring(kSignOutButton), toQColor(kMuted), 11, banner);
            place(signOut, setupframes::signOutButton(bannerFrame.width));
            // The sign-out button sits inside the banner and is placed from the banner's width,
            // not the panel's.
            QObject::connect(signOut, &QPushButton::clicked, [this] { signOutClicked(); });

            for (const ToolCardModel& toolCard : tab.cards)
                _buildToolCard(toolCard, document);
            break;
        }
    }
    _buildHealthPill(panel, w);
    _buildCloseButton(panel, w);
    // The new pill starts muted with the checking text; the hook then fills in the real health,
    // using the dot and label just stored in the delegate.
    if (hooks_.updateHealthPill) hooks_.updateHealthPill();
    // Widgets created under a parent that is already showing stay hidden until shown, so every
    // direct child is shown once it has been rebuilt.
    for (QWidget* child : panel->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        child->show();
}

void SetupTab::_buildSignInCard(const Frame& frame, QWidget* into) {
    namespace f = setupframes::signin;
    const int cw = frame.width;
    const int ch = frame.height;
    RoundedBox* view = card(into, 12, frame);
    label(view, kSignInTitle, 18, QFont::DemiBold, toQColor(kText), f::title(cw, ch));
    label(view, kSignInSubtitle, 12, QFont::Normal, toQColor(kMuted), f::subtitle(cw, ch));
    label(view, kTeamCaption, 10, QFont::DemiBold, toQColor(kMuted), f::caption(cw, ch));

    auto* field = new RoundedTextField(view);
    // The field starts with the stored tenant slug. Keeping it in the delegate lets signInClicked
    // read whatever the user typed.
    field->setText(QString::fromStdString(delegate_.connectTenantSlug));
    field->setPlaceholderText(qstring(kTeamPlaceholder));
    setFont(field, 13, QFont::Normal);
    QPalette fieldPalette = field->palette();
    fieldPalette.setColor(QPalette::Text, toQColor(kText));
    field->setPalette(fieldPalette);
    place(field, f::field(cw, ch));
    delegate_.signInTeamField = field;

    label(view, domainCaption(appSettings().hostedWebDomain), 13, QFont::Normal, toQColor(kMuted), f::domain(cw, ch));
    label<WrappingLabel>(view, kSignInExplanation, 11, QFont::Normal, toQColor(kMuted), f::explanation(cw, ch));

    PillButton* signIn =
        pill(view, kSignInButton, toQColor(kAccent), Qt::black, 13, QFont::DemiBold, f::button(cw, ch));
    QObject::connect(signIn, &QPushButton::clicked, [this] { signInClicked(); });
    auto* help = new TextButton(qstring(kHelpLink), toQColor(kAccent), 11, view);
    place(help, f::helpLink(cw, ch));
    QObject::connect(help, &QPushButton::clicked, [this] { openApiKeysHelp(); });

    // Starts empty; setMessage later writes sign-in progress and errors into this label.
    delegate_.signInMessageLabel =
        label<ElidingLabel>(view, "", 11, QFont::Normal, toQColor(kMuted), f::message(cw, ch));
}

void SetupTab::_buildHealthPill(QWidget* into, int w) {
    namespace f = setupframes::pill;
    // The pill's frame depends on the panel's height as well as its width, unlike the tool cards,
    // which are placed only from the model.
    const Frame frame = setupframes::healthPill(w, into->height());
    RoundedBox* container = card(into, 10, frame);
    delegate_.healthPillDot = dot(container, kMuted, 5, f::dot());
    delegate_.healthPillLabel =
        label(container, kHealthChecking, 13, QFont::Medium, toQColor(kText), f::label(frame.width));
    PillButton* troubleshoot = pill(container, kTroubleshootButton, toQColor(white(1, 0.1)), toQColor(kAccent), 12,
                                    QFont::Medium, f::button(frame.width));
    QObject::connect(troubleshoot, &QPushButton::clicked, [this] { openTroubleshoot(); });
}

void SetupTab::_buildCloseButton(QWidget* into, int w) {
    auto* close = new TextButton(qstring(kCloseButton), toQColor(kMuted), 12, into);
    place(close, setupframes::closeButton(w, into->height()));
    QObject::connect(close, &QPushButton::clicked, [this] { doCancel(); });
}

void SetupTab::_buildToolCard(const ToolCardModel& toolCard, QWidget* into) {
    namespace f = setupframes::card;
    const int cw = toolCard.frame.width;
    const int ch = toolCard.frame.height;
    // The profile is copied into a string because the click handlers below capture it by value and
    // outlive this call.
    const std::string profile(toolCard.tool.profile);
    RoundedBox* view = card(into, 12, toolCard.frame);

    // Every per-tool widget is stored under the tool's profile, so code elsewhere can reach a
    // tool's dot, label, picker, button or message by that key.
    delegate_.perToolStatusDots[profile] = dot(view, toolCard.look.dot, 5, f::dot(cw, ch));
    label(view, toolCard.tool.name, 15, QFont::DemiBold, toQColor(kText), f::name(cw, ch));
    QLabel* status = label(view, toolCard.look.statusText, 11, QFont::Normal, toQColor(toolCard.look.statusColour),
                           f::status(cw, ch));
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    delegate_.perToolStatusLabels[profile] = status;
    label(view, toolCard.tool.desc, 11, QFont::Normal, toQColor(kDim), f::description(cw, ch));

    auto* picker = new PopUpButton(view);
    for (const PickerItem& item : toolCard.pickerItems) {
        // A separator takes up no represented object; only real entries carry one.
        if (item.isSeparator)
            picker->addSeparator();
        else
            picker->addItem(item.title, item.representedObject);
    }
    picker->setCurrentIndex(toolCard.selectedItem);
    // The picker's frame depends on showsUninstall, so the layout leaves room for the extra button
    // when it is shown.
    place(picker, f::picker(cw, ch, toolCard.look.showsUninstall));
    delegate_.perToolAgentPickers[profile] = picker;

    PillButton* install =
        pill(view, toolCard.look.installTitle, toQColor(kAccent), Qt::black, 12, QFont::DemiBold, f::install(cw, ch));
    // The object name carries the profile, so the button can be found by tool.
    install->setObjectName(QString::fromStdString(profile));
    QObject::connect(install, &QPushButton::clicked, [this, profile] {
        if (hooks_.installToolClicked) hooks_.installToolClicked(profile);
    });
    delegate_.perToolInstallBtns[profile] = install;

    if (toolCard.look.showsUninstall) {
        PillButton* uninstall = pill(view, kUninstallButton, toQColor(white(1, 0.08)), toQColor(kText), 12,
                                     QFont::Medium, f::uninstall(cw, ch));
        uninstall->setObjectName(QString::fromStdString(profile));
        QObject::connect(uninstall, &QPushButton::clicked, [this, profile] {
            if (hooks_.uninstallToolClicked) hooks_.uninstallToolClicked(profile);
        });
        // While a run for this tool is in flight, both install and uninstall are disabled; the
        // install button gets the same check just below.
        uninstall->setEnabled(!toolCard.run);
    }
    install->setEnabled(!toolCard.run);
    auto* message = label<ElidingLabel>(view, "", 11, QFont::Normal, toQColor(kMuted), f::message(cw, ch));
    // A failure ends with where to look (the install log): the cut goes in the middle.
    message->setElideMode(Qt::ElideMiddle);
    // With no message line the label stays empty and muted; an error is shown in red, anything
    // else in the accent colour.
    if (toolCard.messageLine) {
        message->setText(QString::fromStdString(toolCard.messageLine->message));
        setLabelColour(message, toQColor(toolCard.messageLine->messageIsError ? kErrorRed : kAccent));
    }
    delegate_.perToolMessageLabels[profile] = message;
}

void SetupTab::loadConnectState() {
    // The Keychain item wins: the profile file is read only when no connect credential is stored
    // there.
    if (const auto credential = KeychainStore::load(kConnect)) {
        delegate_.connectApiKey = credential->token;
        delegate_.connectApiUrl = credential->apiURL;
        delegate_.connectTenantSlug = credential->tenantSlug;
        return;
    }
    // The loop does not stop at the first match, so with several profiles named connect the last
    // one decides. An empty apiUrl leaves the current API URL as it was.
    for (const ProfileInfo& profile : readAllProfiles()) {
        if (profile.name != kConnect) continue;
        delegate_.connectApiKey = profile.apiKey;
        if (!profile.apiUrl.empty()) delegate_.connectApiUrl = profile.apiUrl;
        delegate_.connectTenantSlug = profile.agentSlug;
    }
}

void SetupTab::saveConnectState() {
    // The previous item is loaded only to keep its userEmail, which the delegate does not hold;
    // agentSlug takes the tenant slug.
    const auto previous = KeychainStore::load(kConnect);
    KeychainStore::ToolCredential credential;
    credential.token = delegate_.connectApiKey;
    credential.apiURL = delegate_.connectApiUrl;
    credential.tenantSlug = delegate_.connectTenantSlug;
    credential.userEmail = previous ? previous->userEmail : std::string();
    credential.agentSlug = delegate_.connectTenantSlug;
    try {
        (void)KeychainStore::save(kConnect, credential);
    } catch (const KeychainStore::KeychainError&) {
        // The profile file below still carries the sign-in.
    }
    // A failed write is in the setup log; the Keychain above still holds the sign-in.
    (void)mergeConfig(configPath(), kConnect, delegate_.connectApiKey, delegate_.connectApiUrl,
                      delegate_.connectTenantSlug, "");
}

void SetupTab::refreshAgentsList() {
    // Without an API key there is nothing to list, and cachedAgents is left as it was.
    if (delegate_.connectApiKey.empty()) return;
    // Taken here, on the main thread that owns and writes them, not by the background work.
    fetchAgents(delegate_.connectApiUrl, delegate_.connectApiKey);
}

void SetupTab::fetchAgents(std::string apiUrl, std::string apiKey) {
    // The hook or default lister runs on the global queue. Its result goes back to the main loop,
    // where the weak pointer decides whether a tab is still there to receive it.
    agentsQueue_->async([weak = std::weak_ptr<SetupTab>(self_), post = platform::RunLoop::main().poster(),
                         list = hooks_.listAgents, apiUrl = std::move(apiUrl), apiKey = std::move(apiKey)] {
        std::vector<RemoteAgent> agents = list ? list(apiUrl, apiKey) : listAgents(apiUrl, apiKey);
        post([weak, agents = std::move(agents)]() mutable {
            // If the tab is gone, the fetched agents are dropped without being used.
            if (auto self = weak.lock()) {
                self->delegate_.cachedAgents = std::move(agents);
                self->renderSetupTab();
            }
        });
    });
}

void SetupTab::signInClicked() {
    // With no sign-in field built, the team entered is an empty string, and signInTarget decides
    // what that means.
    const std::string entered = delegate_.signInTeamField ? delegate_.signInTeamField->text().toStdString() : "";
    const SignInTarget target = signInTarget(entered, kApiUrl());
    delegate_.connectApiUrl = target.apiUrl;
    setMessage(kOpeningBrowser, kAccent);
    (void)platform::NotificationCenter::defaultCenter().addOneShotObserver(
        std::string(SignInFlow::signedInNotification), [weak = std::weak_ptr<SetupTab>(self_)](const auto&) {
            if (auto self = weak.lock()) self->signedIn();
        });
    // A signInFlow hook takes the place of the shared flow when one is supplied.
    SignInFlow& flow = hooks_.signInFlow ? *hooks_.signInFlow : SignInFlow::shared();
    flow.begin(kConnect, target.apiUrl, target.tenantSlug);
}

void SetupTab::signedIn() {
    // Clearing any earlier sign-out error lets the banner show its normal text again after a new
    // sign-in.
    signOutError_.reset();
    // The notification's own details are not trusted: the Keychain item is the sign-in.
    const auto credential = KeychainStore::load(kConnect);
    if (!credential) {
        // When no credential was stored, the delegate keeps its previous values and only the
        // message changes.
        setMessage(kNoTokenDelivered, kErrorRed);
        return;
    }
    delegate_.connectApiKey = credential->token;
    delegate_.connectApiUrl = credential->apiURL;
    delegate_.connectTenantSlug = credential->tenantSlug;
    setMessage(std::string(kSignedInAs) + isolated(credential->userEmail), kAccent);
    // Writes the credential back to the Keychain, keeping the stored userEmail, and merges it into
    // the profile file as well.
    saveConnectState();
    delegate_.catalogSyncer->syncOnce();
    // The credential's own URL and token are passed in here, the same values just copied into the
    // delegate.
    fetchAgents(credential->apiURL, credential->token);
}

void SetupTab::setMessage(std::string_view text, const Rgba& colour) {
    // When the sign-in message label is null, nothing is shown.
    if (!delegate_.signInMessageLabel) return;
    delegate_.signInMessageLabel->setText(qstring(text));
    setLabelColour(delegate_.signInMessageLabel, toQColor(colour));
}

void SetupTab::signOutClicked() {
    // The next start reads the key from the Keychain or else the profile file: until both have let
    // go of it the user is still signed in, and the banner says why instead of pretending.
    const auto cleared = mergeConfig(configPath(), kConnect, "", delegate_.connectApiUrl, "", "");
    // A failed write stops the sign-out only while the file still holds a key. For example, when
    // the write fails but the connect profile's apiKey is already empty, the Keychain is cleared
    // anyway.
    if (!cleared && connectKeyInProfileFile())
        return signOutFailed("could not write " + configPath() + ": " + cleared.error);
    // Either failure returns before the delegate is touched, so the tab keeps showing the
    // signed-in state along with the error.
    if (!KeychainStore::remove(kConnect)) return signOutFailed("the Keychain kept the connect credential");
    signOutError_.reset();
    // connectApiUrl is kept, so a later sign-in starts from the same server.
    delegate_.connectApiKey.clear();
    delegate_.connectTenantSlug.clear();
    delegate_.cachedAgents.clear();
    delegate_.toolMessageLines.clear();
    renderSetupTab();
}

void SetupTab::signOutFailed(const std::string& why) {
    // For example: "Sign-out failed: the Keychain kept the connect credential."
    signOutError_ = "Sign-out failed: " + why + ".";
    renderSetupTab();
}

bool SetupTab::connectKeyInProfileFile() {
    const auto profiles = readAllProfiles();
    // True only if a profile named connect has a non-empty key; a connect profile with an empty
    // key counts as signed out.
    return std::any_of(profiles.begin(), profiles.end(),
                       [](const ProfileInfo& profile) { return profile.name == kConnect && !profile.apiKey.empty(); });
}

void SetupTab::openApiKeysHelp() {
    const std::string url = apiKeysHelpUrl(delegate_.connectTenantSlug, appSettings().hostedWebDomain);
    // A URL that does not parse is dropped, and nothing opens.
    if (platform::Url::parse(url)) platform::browser::open(url);
}

void SetupTab::doCancel() {
    // A terminate hook replaces quitting the application when one is supplied.
    if (hooks_.terminate)
        hooks_.terminate();
    else
        QApplication::quit();
}

void SetupTab::openTroubleshoot() {
    // Without a selectTab hook the button does nothing.
    if (hooks_.selectTab) hooks_.selectTab(kTroubleTab);
}

}  // namespace tervix::app
