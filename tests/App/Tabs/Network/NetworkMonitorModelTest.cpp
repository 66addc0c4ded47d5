/*
 * Checks the pure functions that turn the four manager states (filter extension, content filter,
 * proxy extension, proxy) into the tab's four status rows, its hint and its two buttons. Each
 * state has a one-letter name. The expected values sit in tables keyed by one letter, or by two
 * letters for an extension and its configuration. This lets one test loop over all 4×4×4×4
 * combinations and compare each output with its table entry, and it shows that an output depends
 * only on its own pair. The error states carry markup-like text, so the tables also show where
 * that text is wrapped in isolate marks and where it stays raw.
 */
#include "App/Tabs/Network/NetworkMonitorModel.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tervix::app::networkmonitor {
namespace network_monitor_model_test {
namespace {

using Ext = ExtensionManager::State;
using Conf = ConfigurationState;

// Every state each manager can publish, the errors with a text that looks like markup.
const std::vector<std::pair<char, Ext>> kExtensions{
    {'n', Ext::notInstalled()}, {'i', Ext::installing()}, {'I', Ext::installed()}, {'e', Ext::error("<b>no</b>")}};
// Letters for the configuration states: o inactive, s saving, a active, e error.
const std::vector<std::pair<char, Conf>> kConfigurations{
    {'o', Conf::inactive()}, {'s', Conf::saving()}, {'a', Conf::active()}, {'e', Conf::error("<i>fail</i>")}};

// Groups a button's title, action and disabled flag so that one comparison checks all three
// functions. The defaulted operator== compares the members in order.
struct Button {
    std::string title;
    Action action;
    bool disabled;
    bool operator==(const Button&) const = default;
};

constexpr const char* kInstall = "Install System Extension";
constexpr const char* kApprove = "Approve in System Settings \u2192 General \u2192 Login Items & Extensions";
constexpr const char* kStreaming = "Streaming flow events to subsystem dev.tervix.setup.flowmonitor";
constexpr const char* kDialog = "Approve the content filter dialog when prompted";

// Keyed by the letters of the states above: extension, filter / proxy extension, proxy.
const std::map<char, StatusRow> kExtensionRows{
    {'n', {"System extension", "Not installed", Hue::grey}},
    {'i', {"System extension", "Installing\u2026", Hue::orange}},
    {'I', {"System extension", "Installed", Hue::green}},
    {'e', {"System extension", "Error: \u2068<b>no</b>\u2069", Hue::red}},
};
// As in the extension rows, an error value is wrapped in isolate marks, while the hints below show
// the same text bare.
const std::map<char, StatusRow> kFilterRows{
    {'o', {"Content filter", "Off", Hue::grey}},
    {'s', {"Content filter", "Saving\u2026", Hue::orange}},
    {'a', {"Content filter", "On", Hue::green}},
    {'e', {"Content filter", "Error: \u2068<i>fail</i>\u2069", Hue::red}},
};
// Keyed by proxy extension then proxy. The text follows the extension alone, except that installed
// plus active reads "On". The colour is green whenever the proxy is active and grey otherwise,
// even for an error.
const std::map<std::string, std::pair<std::string, Hue>> kInterception{
    {"no", {"Not installed", Hue::grey}},
    {"ns", {"Not installed", Hue::grey}},
    {"na", {"Not installed", Hue::green}},
    {"ne", {"Not installed", Hue::grey}},
    {"io", {"Installing\u2026", Hue::grey}},
    {"is", {"Installing\u2026", Hue::grey}},
    {"ia", {"Installing\u2026", Hue::green}},
    {"ie", {"Installing\u2026", Hue::grey}},
    {"Io", {"Ext installed", Hue::grey}},
    {"Is", {"Ext installed", Hue::grey}},
    {"Ia", {"On", Hue::green}},
    {"Ie", {"Ext installed", Hue::grey}},
    {"eo", {"Error: \u2068<b>no</b>\u2069", Hue::grey}},
    {"es", {"Error: \u2068<b>no</b>\u2069", Hue::grey}},
    {"ea", {"Error: \u2068<b>no</b>\u2069", Hue::green}},
    {"ee", {"Error: \u2068<b>no</b>\u2069", Hue::grey}},
};
// Keyed by extension then filter. An extension error takes precedence over everything. Otherwise a
// filter error wins, then the approval text while installing, then the dialog text while saving.
// Installed and active gives the streaming text. Only the error hints are red.
const std::map<std::string, std::pair<std::string, Hue>> kHints{
    {"no", {"", Hue::grey}},
    {"ns", {kDialog, Hue::grey}},
    {"na", {"", Hue::grey}},
    {"ne", {"Filter error: <i>fail</i>", Hue::red}},
    {"io", {kApprove, Hue::grey}},
    {"is", {kApprove, Hue::grey}},
    {"ia", {kApprove, Hue::grey}},
    {"ie", {"Filter error: <i>fail</i>", Hue::red}},
    {"Io", {"", Hue::grey}},
    {"Is", {kDialog, Hue::grey}},
    {"Ia", {kStreaming, Hue::grey}},
    {"Ie", {"Filter error: <i>fail</i>", Hue::red}},
    {"eo", {"System extension error: <b>no</b>", Hue::red}},
    {"es", {"System extension error: <b>no</b>", Hue::red}},
    {"ea", {"System extension error: <b>no</b>", Hue::red}},
    {"ee", {"System extension error: <b>no</b>", Hue::red}},
};
// "Enable Filter" appears only once the extension is installed. The button is disabled while
// installing, while saving and when the filter is already active, and that last case has no
// action.
const std::map<std::string, Button> kPrimary{
    {"no", {kInstall, Action::activateExtension, false}},   {"ns", {kInstall, Action::activateExtension, true}},
    {"na", {kInstall, Action::activateExtension, false}},   {"ne", {kInstall, Action::activateExtension, false}},
    {"io", {kInstall, Action::activateExtension, true}},    {"is", {kInstall, Action::activateExtension, true}},
    {"ia", {kInstall, Action::activateExtension, true}},    {"ie", {kInstall, Action::activateExtension, true}},
    {"Io", {"Enable Filter", Action::enableFilter, false}}, {"Is", {"Enable Filter", Action::enableFilter, true}},
    {"Ia", {"Filter Active", Action::nothing, true}},       {"Ie", {"Enable Filter", Action::enableFilter, false}},
    {"eo", {kInstall, Action::activateExtension, false}},   {"es", {kInstall, Action::activateExtension, true}},
    {"ea", {kInstall, Action::activateExtension, false}},   {"ee", {kInstall, Action::activateExtension, false}},
};
// Built like the primary table, except that "Interception On" stays enabled although its action is
// nothing.
const std::map<std::string, Button> kInterceptionButton{
    {"no", {"Install Interceptor", Action::activateProxyExtension, false}},
    {"ns", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"na", {"Install Interceptor", Action::activateProxyExtension, false}},
    {"ne", {"Install Interceptor", Action::activateProxyExtension, false}},
    {"io", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"is", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"ia", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"ie", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"Io", {"Enable Interception", Action::enableProxy, false}},
    {"Is", {"Enable Interception", Action::enableProxy, true}},
    {"Ia", {"Interception On", Action::nothing, false}},
    {"Ie", {"Enable Interception", Action::enableProxy, false}},
    {"eo", {"Install Interceptor", Action::activateProxyExtension, false}},
    {"es", {"Install Interceptor", Action::activateProxyExtension, true}},
    {"ea", {"Install Interceptor", Action::activateProxyExtension, false}},
    {"ee", {"Install Interceptor", Action::activateProxyExtension, false}},
};

// Each value depends on its own two states only: checked over all 256 combinations, so a value
// that leaks another manager's state (a proxy error in the hint, say) shows up.
TEST(NetworkMonitorModel, EveryCombinationOfTheFourStatesGivesTheTablesValues) {
    // The fourth row is the same for every combination.
    const StatusRow logRow{"Live event log", "log stream --level info --predicate '\u2026'", Hue::grey, true};
    for (const auto& [e, extension] : kExtensions)
        for (const auto& [f, filter] : kConfigurations)
            for (const auto& [pe, proxyExtension] : kExtensions)
                for (const auto& [p, proxy] : kConfigurations) {
                    // States takes the four managers in this order: extension, filter, proxy
                    // extension, proxy.
                    const States states{extension, filter, proxyExtension, proxy};
                    // contentKey selects the extension, filter, hint and primary entries; proxyKey
                    // selects the interception row and its button.
                    const std::string contentKey{e, f};
                    const std::string proxyKey{pe, p};
                    SCOPED_TRACE(contentKey + "/" + proxyKey);
                    // rows is indexed in display order: extension, filter, interception, log.
                    const auto rows = statusRows(states);
                    EXPECT_EQ(rows[0], kExtensionRows.at(e));
                    EXPECT_EQ(rows[1], kFilterRows.at(f));
                    const auto& [interception, colour] = kInterception.at(proxyKey);
                    // The interception row's label is fixed; only its text and colour come from
                    // the table.
                    EXPECT_EQ(rows[2], (StatusRow{"AI interception (beta)", interception, colour}));
                    EXPECT_EQ(rows[3], logRow);
                    EXPECT_EQ(std::pair(hint(states), hintColor(states)), kHints.at(contentKey));
                    EXPECT_EQ(
                        (Button{primaryButtonTitle(states), primaryAction(states), primaryButtonDisabled(states)}),
                        kPrimary.at(contentKey));
                    EXPECT_EQ((Button{proxyButtonTitle(states), proxyAction(states), proxyButtonDisabled(states)}),
                              kInterceptionButton.at(proxyKey));
                }
}

}  // namespace
}  // namespace network_monitor_model_test
}  // namespace tervix::app::networkmonitor
