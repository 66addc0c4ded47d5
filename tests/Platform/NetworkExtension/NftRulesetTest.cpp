/*
 * Checks the translation of proxy network settings into nft ruleset text. `translate` turns the
 * settings and a resolver into a plan or an error, and `rulesetText` renders the plan with the
 * listener ports. The ports are given in the order IPv4 TCP, IPv6 TCP, IPv4 UDP, IPv6 UDP, and a
 * zero or omitted port means that listener is absent and its rules are left out. Assertions look
 * for exact rule lines and for the relative position of exemptions, exclusions and redirects.
 */
#include "Platform/NetworkExtension/linux/NftRuleset.h"

#include <gtest/gtest.h>

#include <map>

namespace tervix::platform {
namespace nft_ruleset_test {
namespace {

using nftRuleset::IpNetwork;

// Every IPv4 destination on TCP port 443, with no prefix set.
NENetworkRule outboundTLS() {
    NENetworkRule rule;
    rule.remoteNetwork = NWHostEndpoint{"0.0.0.0", "443"};
    rule.protocol = NENetworkRule::Protocol::TCP;
    return rule;
}

// Sets an explicit prefix. The port is a string so that invalid ports such as "https" can be
// passed.
NENetworkRule network(std::string address, int prefix, std::string port,
                      NENetworkRule::Protocol protocol = NENetworkRule::Protocol::TCP) {
    NENetworkRule rule;
    rule.remoteNetwork = NWHostEndpoint{std::move(address), std::move(port)};
    rule.remotePrefix = prefix;
    rule.protocol = protocol;
    return rule;
}

// Answers only the names it was given; the real resolver is never asked.
nftRuleset::Resolver fakeResolver(std::map<std::string, std::vector<std::string>> names) {
    // Unknown names resolve to an empty list. Each address is parsed and dereferenced, so entries
    // must be valid address literals.
    return [names = std::move(names)](const std::string& host) {
        std::vector<IpNetwork> out;
        if (auto found = names.find(host); found != names.end()) {
            for (const auto& address : found->second)
                out.push_back(*nftRuleset::parseAddress(address));
        }
        return out;
    };
}

// A translation error is reported as a failure, but the plan is still rendered so the test can go
// on.
std::string textFor(std::vector<NENetworkRule> included, nftRuleset::ListenerPorts ports,
                    const nftRuleset::Resolver& resolver = fakeResolver({}), std::vector<NENetworkRule> excluded = {}) {
    NETransparentProxyNetworkSettings settings;
    settings.tunnelRemoteAddress = "127.0.0.1";
    settings.includedNetworkRules = std::move(included);
    settings.excludedNetworkRules = std::move(excluded);
    auto translation = nftRuleset::translate(settings, resolver);
    EXPECT_FALSE(translation.error) << *translation.error;
    return nftRuleset::rulesetText(translation.plan, ports);
}

// Matches a whole rule line as indented inside a chain, so a fragment of a longer line does not
// count.
bool has(const std::string& text, const std::string& line) {
    return text.find("\t\t" + line + "\n") != std::string::npos;
}

TEST(NftRuleset, OutboundTLSRuleRedirectsIPv4OnlyAndKeepsLoopbackAndMarkedTrafficOut) {
    // The last two ports are 0, so there are no UDP listeners.
    const auto text = textFor({outboundTLS()}, {4001, 4002, 0, 0});
    EXPECT_TRUE(has(text, "ip daddr 0.0.0.0/0 tcp dport 443 redirect to :4001")) << text;
    EXPECT_EQ(text.find("ip6 daddr ::/0"), std::string::npos) << text;
    EXPECT_EQ(text.find(":4002"), std::string::npos) << "IPv6 is claimed only where a rule names it\n" << text;
    // The exemptions come before any redirect.
    const auto firstRedirect = text.find("redirect");
    for (const char* exemption :
         {"meta mark 0x74766d6b return", "ip daddr 127.0.0.0/8 return", "ip6 daddr ::1 return"}) {
        const auto at = text.find(exemption);
        ASSERT_NE(at, std::string::npos) << exemption;
        EXPECT_LT(at, firstRedirect) << exemption;
    }
    // The whole table is replaced in one transaction.
    EXPECT_EQ(text.rfind("table inet tervix_proxy\ndelete table inet tervix_proxy\ntable inet tervix_proxy {", 0), 0u)
        << text;
    EXPECT_NE(text.find("type nat hook output priority -100; policy accept;"), std::string::npos);
}

TEST(NftRuleset, EachRuleIsTranslatedFaithfully) {
    struct Case {
        const char* name;
        NENetworkRule rule;
        nftRuleset::ListenerPorts ports;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"host bits are cleared",
         network("10.1.2.3", 8, "443"),
         {4001, 4002},
         {"ip daddr 10.0.0.0/8 tcp dport 443 redirect to :4001"}},
        {"an IPv6 network goes to the IPv6 listener",
         network("2001:db8::1", 64, "8443"),
         {4001, 4002},
         {"ip6 daddr 2001:db8::/64 tcp dport 8443 redirect to :4002"}},
        {"port 0 is any port",
         network("192.0.2.7", 32, "0"),
         {4001, 4002},
         {"ip daddr 192.0.2.7/32 meta l4proto tcp redirect to :4001"}},
        {"any protocol has a UDP half, marked for the transparent UDP listener",
         network("192.0.2.7", 32, "53", NENetworkRule::Protocol::any),
         {4001, 4002, 5001, 5002},
         {"ip daddr 192.0.2.7/32 tcp dport 53 redirect to :4001",
          "ip daddr 192.0.2.7/32 udp dport 53 meta mark set 0x74766d64",
          "iifname \"lo\" meta mark 0x74766d64 meta nfproto ipv4 meta l4proto udp tproxy ip to 127.0.0.1:5001"}},
    };
    for (const auto& c : cases) {
        const auto text = textFor({c.rule}, c.ports);
        for (const auto& line : c.lines)
            EXPECT_TRUE(has(text, line)) << c.name << "\n" << text;
    }
}

// The name carrying "; flush ruleset" still resolves. Only its address may reach the text, which
// shows that names are never written into rules.
TEST(NftRuleset, HostNameRuleRedirectsItsAddressesOnAnyPortAndNeverWritesTheName) {
    const std::string name = "api.example.test";
    const std::string hostile = "x.test; flush ruleset";
    const auto resolver = fakeResolver({{name, {"192.0.2.10", "2001:db8::10"}}, {hostile, {"192.0.2.11"}}});
    NENetworkRule byName = NENetworkRule::destinationHost(NWHostEndpoint{name, "0"}, NENetworkRule::Protocol::any);
    NENetworkRule byHostileName =
        NENetworkRule::destinationHost(NWHostEndpoint{hostile, "0"}, NENetworkRule::Protocol::any);

    const auto text = textFor({outboundTLS(), byName, byHostileName}, {4001, 4002}, resolver);
    EXPECT_TRUE(has(text, "ip daddr 192.0.2.10/32 meta l4proto tcp redirect to :4001")) << text;
    EXPECT_TRUE(has(text, "ip6 daddr 2001:db8::10/128 meta l4proto tcp redirect to :4002")) << text;
    EXPECT_TRUE(has(text, "ip daddr 192.0.2.11/32 meta l4proto tcp redirect to :4001")) << text;
    // With the ports {4001, 4002}, both UDP ports are zero, so the rules for any protocol keep
    // only their TCP half.
    EXPECT_EQ(text.find("udp"), std::string::npos) << "no UDP listener, no UDP rule\n" << text;
    EXPECT_EQ(text.find("example"), std::string::npos) << text;
    EXPECT_EQ(text.find("flush"), std::string::npos) << text;
}

// Host-name rules divert every DNS query, with the destination kept: marked on output (never
// the extension's own or loopback traffic), then taken by the transparent-proxy rule. UDP is
// never address-translated, since that would lose the resolver the query was sent to.
TEST(NftRuleset, HostNameRulesDivertDNSWithItsDestinationKept) {
    const auto resolver = fakeResolver({{"api.example.test", {"192.0.2.10"}}});
    const auto byName =
        NENetworkRule::destinationHost(NWHostEndpoint{"api.example.test", "0"}, NENetworkRule::Protocol::any);
    // Only the IPv4 UDP listener exists, so the DNS diversion is IPv4 only.
    const auto text = textFor({outboundTLS(), byName}, {4001, 4002, 5001, 0}, resolver);
    for (const char* line : {"meta nfproto ipv4 udp dport 53 meta mark set 0x74766d64",
                             "ip daddr 192.0.2.10/32 meta l4proto udp meta mark set 0x74766d64",
                             "iifname \"lo\" meta mark 0x74766d64 meta nfproto ipv4 meta l4proto udp tproxy ip to "
                             "127.0.0.1:5001",
                             "type route hook output priority mangle; policy accept;"})
        EXPECT_TRUE(has(text, line)) << line << "\n" << text;
    EXPECT_EQ(text.find("ipv6 udp dport 53"), std::string::npos) << "no IPv6 listener\n" << text;
    EXPECT_EQ(text.find("udp dport 53 redirect"), std::string::npos) << text;
    // Exemptions are searched from the start of the divert chain, and each must come before the
    // first mark is set.
    const auto divert = text.find("chain divert_out");
    const auto firstMark = text.find("meta mark set");
    for (const char* exemption : {"meta mark 0x74766d6b return", "ip daddr 127.0.0.0/8 return"})
        EXPECT_LT(text.find(exemption, divert), firstMark) << exemption << "\n" << text;

    // A TCP-only host rule, or no UDP listener at all, diverts nothing.
    const auto tcpOnly =
        NENetworkRule::destinationHost(NWHostEndpoint{"api.example.test", "0"}, NENetworkRule::Protocol::TCP);
    // A TCP-only host rule gives no reason to divert DNS, and with both UDP ports at zero nothing
    // can take the marked queries.
    EXPECT_EQ(textFor({outboundTLS(), tcpOnly}, {4001, 4002, 5001, 5002}, resolver).find("divert"), std::string::npos);
    EXPECT_EQ(textFor({outboundTLS(), byName}, {4001, 4002, 0, 0}, resolver).find("divert"), std::string::npos);
}

// The resolver does not know "gone.test", so the rule yields no addresses and no redirect.
TEST(NftRuleset, UnresolvableNameClaimsNothing) {
    const auto text = textFor(
        {NENetworkRule::destinationHost(NWHostEndpoint{"gone.test", "0"}, NENetworkRule::Protocol::any)}, {4001, 4002});
    EXPECT_EQ(text.find("redirect"), std::string::npos) << text;
}

// An excluded network returns before any redirect, so its traffic on port 443 is never claimed.
TEST(NftRuleset, ExcludedRulesReturnBeforeRedirects) {
    const auto text = textFor({outboundTLS()}, {4001, 4002}, fakeResolver({}), {network("198.51.100.0", 24, "443")});
    const auto excluded = text.find("ip daddr 198.51.100.0/24 tcp dport 443 return");
    ASSERT_NE(excluded, std::string::npos) << text;
    EXPECT_LT(excluded, text.find("redirect")) << text;
}

// Each rule is paired with a valid one, so the error comes from the case itself. The cases are a
// non-numeric port, a port above 65535, an IPv4 prefix of 33, an IPv6 prefix of 129, and a local
// network that has no translation.
TEST(NftRuleset, SettingsThatCannotBeTranslatedAreAnError) {
    NENetworkRule withLocal = outboundTLS();
    withLocal.localNetwork = NWHostEndpoint{"192.0.2.1", "0"};
    const NENetworkRule cases[] = {network("0.0.0.0", 0, "https"), network("0.0.0.0", 0, "70000"),
                                   network("10.0.0.0", 33, "443"), network("::", 129, "443"), withLocal};
    for (const auto& rule : cases) {
        NETransparentProxyNetworkSettings settings;
        settings.includedNetworkRules = {outboundTLS(), rule};
        EXPECT_TRUE(nftRuleset::translate(settings, fakeResolver({})).error)
            << rule.remoteNetwork->hostname << " " << rule.remoteNetwork->port;
    }
}

// Only outbound rules are translated onto the output hook, so an inbound rule produces no
// redirect.
TEST(NftRuleset, InboundRulesClaimNothingOnTheOutputHook) {
    NENetworkRule inbound = outboundTLS();
    inbound.direction = NENetworkRule::Direction::inbound;
    EXPECT_EQ(textFor({inbound}, {4001, 4002}).find("redirect"), std::string::npos);
}

}  // namespace
}  // namespace nft_ruleset_test
}  // namespace tervix::platform
