#pragma once

#include <string>
#include <string_view>

// The one place that knows which program on this host stands for a system tool the
// components name by its macOS path. Components run tools through this table only.
namespace tervix::platform::tools {

inline constexpr std::string_view kIoreg = "/usr/sbin/ioreg";
inline constexpr std::string_view kLog = "/usr/bin/log";
// Lists keychain items; the stand-in reads our keychain store.
inline constexpr std::string_view kSecurity = "/usr/bin/security";
// The firewall tool that installs the proxy's traffic redirection.
inline constexpr std::string_view kNft = "/usr/sbin/nft";
// The legacy firewall tools, for kernels whose nftables cannot queue packets themselves.
inline constexpr std::string_view kIptables = "/usr/sbin/iptables";
inline constexpr std::string_view kIp6tables = "/usr/sbin/ip6tables";
// The routing tool that sends diverted DNS queries to the extension.
inline constexpr std::string_view kIp = "/usr/sbin/ip";
// Makes the certificate request of the setup application's headless enrolment.
inline constexpr std::string_view kOpenssl = "/usr/bin/openssl";
// Lists the running processes for the AI-app inventory.
inline constexpr std::string_view kPs = "/bin/ps";
// Loads, stops and reports the user's background agents.
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";

// Lists the system extensions the system knows, and gives approval to waiting ones.
inline constexpr std::string_view kSystemextensionsctl = "/usr/bin/systemextensionsctl";

// The program to run for `systemTool`; "" for a tool the table does not know.
[[nodiscard]] std::string programFor(std::string_view systemTool);

// Folder of our stand-in programs: TERVIX_PLATFORM_TOOLS when set and non-empty, else the
// folder "platform" beside the running executable (where the build puts them).
[[nodiscard]] std::string standInDirectory();

// Points one tool at another program while it lives (tests: counting stubs, missing tools).
class ScopedToolOverride {
public:
    ScopedToolOverride(std::string_view systemTool, std::string program);
    ~ScopedToolOverride();
    ScopedToolOverride(const ScopedToolOverride&) = delete;
    ScopedToolOverride& operator=(const ScopedToolOverride&) = delete;

private:
    std::string tool_;
};

}  // namespace tervix::platform::tools
