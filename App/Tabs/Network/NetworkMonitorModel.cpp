/*
 * Turns the extension, filter and proxy states into what the Network tab shows: four status rows,
 * a hint line and its colour, and the two buttons' titles, actions and disabled flags. It also
 * holds the fixed lists of what is and is not seen. Every function reads only the States value it
 * is given. Manager error messages are wrapped by isolated in the status rows but appended bare to
 * the hint.
 */
#include "App/Tabs/Network/NetworkMonitorModel.h"

#include "App/Tabs/Kit/Isolated.h"

namespace tervix::app::networkmonitor {
namespace {

using Extension = ExtensionManager::State::Kind;
using Configuration = ConfigurationState::Kind;

// The error case breaks out of the switch to the shared return below, so the message is read only
// for an error. Wrapping it with isolated keeps its text direction from reordering the row's own
// words. filterRow follows the same shape.
StatusRow extensionRow(const ExtensionManager::State& state) {
    switch (state.kind) {
        case Extension::notInstalled:
            return {"System extension", "Not installed", Hue::grey};
        case Extension::installing:
            return {"System extension", "Installing\u2026", Hue::orange};
        case Extension::installed:
            return {"System extension", "Installed", Hue::green};
        case Extension::error:
            break;
    }
    return {"System extension", "Error: " + isolated(state.message), Hue::red};
}

StatusRow filterRow(const ConfigurationState& state) {
    switch (state.kind) {
        case Configuration::inactive:
            return {"Content filter", "Off", Hue::grey};
        case Configuration::saving:
            return {"Content filter", "Saving\u2026", Hue::orange};
        case Configuration::active:
            return {"Content filter", "On", Hue::green};
        case Configuration::error:
            break;
    }
    return {"Content filter", "Error: " + isolated(state.message), Hue::red};
}

// A proxy in error is not shown as such: with its extension installed the line stays
// "Ext installed", and only a running proxy turns it green.
StatusRow interceptionRow(const States& states) {
    // The colour depends on the proxy alone. For example, an installed extension with a saving
    // proxy gives a grey "Ext installed".
    const Hue colour = states.proxy.kind == Configuration::active ? Hue::green : Hue::grey;
    std::string value;
    switch (states.proxyExtension.kind) {
        case Extension::installed:
            value = states.proxy.kind == Configuration::active ? "On" : "Ext installed";
            break;
        case Extension::notInstalled:
            value = "Not installed";
            break;
        case Extension::installing:
            value = "Installing\u2026";
            break;
        case Extension::error:
            // Only here does the proxy extension's message appear; the proxy's own error message
            // is never shown.
            value = "Error: " + isolated(states.proxyExtension.message);
            break;
    }
    return {"AI interception (beta)", value, colour};
}

}  // namespace

// The fourth row never varies with the states, and it alone sets the last StatusRow field.
std::array<StatusRow, 4> statusRows(const States& states) {
    return {extensionRow(states.extension), filterRow(states.filter), interceptionRow(states),
            StatusRow{"Live event log", "log stream --level info --predicate '\u2026'", Hue::grey, true}};
}

// The checks run in priority order: errors first (extension before filter), then pending
// approvals, then the note for everything running. For example, an installing extension with a
// filter error shows the filter error.
std::string hint(const States& states) {
    // The message ends the hint, after the caption's own left-to-right words, so nothing of ours
    // follows it to be reordered; an isolate here would also keep the wrapped hint from breaking
    // inside the message, leaving the caption alone on the first line.
    if (states.extension.kind == Extension::error) return "System extension error: " + states.extension.message;
    if (states.filter.kind == Configuration::error) return "Filter error: " + states.filter.message;
    if (states.extension.kind == Extension::installing)
        return "Approve in System Settings \u2192 General \u2192 Login Items & Extensions";
    if (states.filter.kind == Configuration::saving) return "Approve the content filter dialog when prompted";
    if (states.extension.kind == Extension::installed && states.filter.kind == Configuration::active)
        return "Streaming flow events to subsystem dev.tervix.setup.flowmonitor";
    // Any other mix, such as an installed extension with the filter off or a not-installed
    // extension, has an empty hint.
    return "";
}

// This is red exactly when hint returns one of its two error texts.
Hue hintColor(const States& states) {
    return states.extension.kind == Extension::error || states.filter.kind == Configuration::error ? Hue::red
                                                                                                   : Hue::grey;
}

std::string primaryButtonTitle(const States& states) {
    // Until the extension is installed, the button only installs it, whatever the filter's state;
    // an extension in error also lands here.
    if (states.extension.kind != Extension::installed) return "Install System Extension";
    return states.filter.kind == Configuration::active ? "Filter Active" : "Enable Filter";
}

// This mirrors primaryButtonTitle case for case: "Filter Active" pairs with Action::nothing.
Action primaryAction(const States& states) {
    if (states.extension.kind != Extension::installed) return Action::activateExtension;
    return states.filter.kind == Configuration::active ? Action::nothing : Action::enableFilter;
}

// The button is disabled while a step awaits approval or once both parts run. An extension in
// error leaves it enabled, titled "Install System Extension".
bool primaryButtonDisabled(const States& states) {
    return states.extension.kind == Extension::installing || states.filter.kind == Configuration::saving ||
           (states.extension.kind == Extension::installed && states.filter.kind == Configuration::active);
}

std::string proxyButtonTitle(const States& states) {
    if (states.proxyExtension.kind != Extension::installed) return "Install Interceptor";
    return states.proxy.kind == Configuration::active ? "Interception On" : "Enable Interception";
}

// This mirrors proxyButtonTitle the same way; only an inactive, saving or errored proxy behind an
// installed extension yields enableProxy.
Action proxyAction(const States& states) {
    if (states.proxyExtension.kind != Extension::installed) return Action::activateProxyExtension;
    return states.proxy.kind == Configuration::active ? Action::nothing : Action::enableProxy;
}

// "Interception On" stays enabled; pressing it does nothing.
bool proxyButtonDisabled(const States& states) {
    // For example, an installing extension with an inactive proxy is disabled, while an installed
    // extension with an active proxy is enabled with action nothing.
    return states.proxy.kind == Configuration::saving || states.proxyExtension.kind == Extension::installing;
}

const std::array<Bullet, 3>& seenBullets() {
    // The array is built once on first use and returned by reference, so it outlives every caller.
    static const std::array<Bullet, 3> bullets{
        Bullet{"\u2713", "Hostnames (from TLS SNI, already plaintext)", Hue::green},
        Bullet{"\u2713", "Originating process name + bundle id", Hue::green},
        Bullet{"\u2713", "Destination IP + port + timestamp", Hue::green},
    };
    return bullets;
}

const std::array<Bullet, 3>& unseenBullets() {
    // It has the same static lifetime as seenBullets, with grey crosses here against the green
    // ticks there.
    static const std::array<Bullet, 3> bullets{
        Bullet{"\u2717", "URLs / request / response bodies \u2014 never decrypted", Hue::grey},
        Bullet{"\u2717", "TLS interception \u2014 no certificates installed", Hue::grey},
        Bullet{"\u2717", "Personal browsing \u2014 admin defines scope via config profile", Hue::grey},
    };
    return bullets;
}

}  // namespace tervix::app::networkmonitor
