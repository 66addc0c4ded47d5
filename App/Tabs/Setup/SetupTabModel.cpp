/*
 * Turns the delegate's state, gathered in SetupInputs, into a widget-free model of the Setup tab.
 * makeSetupTabModel first picks the tab's state and stops there unless the user is signed in. When
 * signed in, it builds one card per available tool. Each card's state decides its look, and its
 * picker items decide which item is preselected. A run in flight takes precedence over a card's
 * kept message line.
 */
#include "App/Tabs/Setup/SetupTabModel.h"

#include <algorithm>

#include "App/Tabs/Kit/Isolated.h"
#include "Platform/Text/Trim.h"

namespace tervix::app {

namespace {

// Blanks and line breaks, as a sign-in click trims the typed text.
constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

// An agent fits when its type equals the profile, equals the profile with hyphens turned to
// underscores, or is "mcp", which fits every profile; for example, profile "a-b" accepts types
// "a-b", "a_b" and "mcp".
bool fits(const RemoteAgent& agent, std::string_view profile) {
    std::string underscored(profile);
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    return agent.agentType == profile || agent.agentType == "mcp" || agent.agentType == underscored;
}

}  // namespace

// Any non-empty key counts as signed in; the key itself is not checked here.
SetupState chooseSetupState(bool isManaged, bool deviceIdentityExists, const std::string& connectApiKey) {
    if (isManaged || deviceIdentityExists) return SetupState::managed;
    if (connectApiKey.empty()) return SetupState::signedOut;
    return SetupState::signedIn;
}

std::string domainCaption(const std::string& hostedWebDomain) {
    return "." + hostedWebDomain;
}

std::string signedInBannerText(const std::string& tenantSlug, size_t agentCount, const std::string& hostedWebDomain) {
    // The count is shown only without a tenant: 1 gives "1 agent available", while 0 or 2 give
    // "agents".
    if (tenantSlug.empty())
        return "Signed in — " + std::to_string(agentCount) + " agent" + (agentCount == 1 ? "" : "s") + " available";
    return "Signed in to " + isolated(tenantSlug) + domainCaption(hostedWebDomain);
}

std::string apiKeysHelpUrl(const std::string& tenantSlug, const std::string& hostedWebDomain) {
    return "https://" + (tenantSlug.empty() ? std::string("app") : tenantSlug) + domainCaption(hostedWebDomain) +
           "/settings/api-keys";
}

SignInTarget signInTarget(std::string_view enteredText, const std::string& defaultApiUrl) {
    const std::string_view text = platform::text::trimmed(enteredText, kWhiteSpace);
    SignInTarget target{defaultApiUrl, std::string(text)};
    if (!text.empty() && text.find("://") != std::string_view::npos) target.apiUrl = platform::text::trimmed(text, "/");
    return target;
}

CardState toolCardState(const Tool& tool, const InstallStatus& status) {
    const std::string profile(tool.profile);
    // An unavailable tool or an unconfigured profile is notSetUp whatever its key; otherwise a
    // stored API key for the profile decides between keyed and needsKey.
    if (!tool.available || !status.configuredProfiles.contains(profile)) return CardState::notSetUp;
    return status.profilesWithApiKey.contains(profile) ? CardState::keyed : CardState::needsKey;
}

CardLook cardLook(CardState state) {
    switch (state) {
        case CardState::keyed:
            return {kAccent, "✓ Connected", kAccent, "Reinstall", true};
        case CardState::needsKey:
            return {kWarning, "Needs API key", kWarning, "Finish setup", true};
        case CardState::notSetUp:
            // notSetUp falls out of the switch, so it shares the final look, which has no
            // Uninstall button.
            break;
    }
    return {white(1, 0.25), "Not set up", kMuted, "Install", false};
}

std::vector<PickerItem> agentPickerItems(std::string_view profile, const std::vector<RemoteAgent>& agents) {
    std::vector<PickerItem> items;
    for (const RemoteAgent& agent : agents)
        if (fits(agent, profile)) items.push_back({agent.name, agent.slug});
    // The separator goes in only when some agent fits, so with none the list is just the create
    // item at index 0.
    if (!items.empty()) items.push_back({{}, {}, true});
    items.push_back({std::string(kCreateAgentTitle), std::string(kCreateAgentObject)});
    return items;
}

int agentPickerSelection(const std::vector<PickerItem>& items, std::string_view profile,
                         const std::vector<ProfileInfo>& profiles) {
    const auto section =
        std::find_if(profiles.begin(), profiles.end(), [&](const ProfileInfo& info) { return info.name == profile; });
    // Returns 0 when no section has that name, its slug is empty, or no non-separator item carries
    // the slug; for example, items [A, B, separator, create] with B's slug give 1.
    if (section == profiles.end() || section->agentSlug.empty()) return 0;
    for (size_t i = 0; i < items.size(); ++i)
        if (!items[i].isSeparator && items[i].representedObject == section->agentSlug) return static_cast<int>(i);
    return 0;
}

SetupTabModel makeSetupTabModel(const SetupInputs& inputs, int w, int h) {
    SetupTabModel model;
    model.state = chooseSetupState(inputs.isManaged, inputs.deviceIdentityExists, inputs.connectApiKey);
    model.domainCaption = domainCaption(inputs.hostedWebDomain);
    // Managed and signed-out tabs get only the state and caption: no banner, no cards, and a
    // documentHeight of 0.
    if (model.state != SetupState::signedIn) return model;

    model.bannerText = signedInBannerText(inputs.connectTenantSlug, inputs.cachedAgents.size(), inputs.hostedWebDomain);
    for (const Tool& tool : tools) {
        if (!tool.available) continue;
        ToolCardModel card;
        card.tool = tool;
        // The index counts only cards already added, so skipped tools leave no gap: the third
        // available card sits at y 64 + 148 × 2 = 360.
        card.frame = setupframes::toolCard(static_cast<int>(model.cards.size()), w);
        card.state = toolCardState(tool, inputs.currentStatus);
        card.look = cardLook(card.state);
        card.pickerItems = agentPickerItems(tool.profile, inputs.cachedAgents);
        card.selectedItem = agentPickerSelection(card.pickerItems, tool.profile, inputs.profiles);
        if (const auto run = inputs.runsInFlight.find(tool.profile); run != inputs.runsInFlight.end())
            card.run = run->second;
        const auto line = inputs.messageLines.find(tool.profile);
        // A run in flight wins; otherwise the kept line shows only while the card is in the state
        // it was written for, and a line with no recorded state never shows.
        if (card.run)
            card.messageLine = card.run;
        else if (line != inputs.messageLines.end() && line->second.writtenFor == card.state)
            card.messageLine = line->second;
        model.cards.push_back(std::move(card));
    }
    // For example, at 620 high the scroll view is 620 − 118 = 502, while three cards need 148 × 3
    // + 72 = 516, so the document is 516 and scrolls.
    model.documentHeight =
        setupframes::documentHeight(setupframes::scrollView(w, h).height, static_cast<int>(model.cards.size()));
    return model;
}

}  // namespace tervix::app
