#pragma once

#include <cstdint>

// Policy routing for the DNS diversion: outbound datagrams that the firewall marks for the
// extension are routed to the loopback device, where its transparent-proxy rule hands them to
// the extension's UDP listener with their destination unchanged.
namespace tervix::platform::divertRouting {

// The mark the firewall sets on a diverted query, and the routing table the mark selects.
inline constexpr std::uint32_t kDivertMark = 0x74766d64;
inline constexpr int kTable = 7476;

// Installs the rule and route for `family` (AF_INET or AF_INET6), replacing any left before;
// false when the routing tool refused them.
bool install(int family);
// Removes both families' rules and routes; harmless when there are none.
void remove();

}  // namespace tervix::platform::divertRouting
