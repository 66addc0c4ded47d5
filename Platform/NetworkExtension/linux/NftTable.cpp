/*
 * Wraps the nft tool for one table of the inet family. apply checks for the network administration
 * capability, writes the rules into an anonymous memory file, and points nft at it through this
 * process's /proc descriptor path. It then maps whether the tool started, timed out or exited
 * non-zero to errors. remove issues a delete and then checks with exists, so its answer reflects
 * the table's state rather than the delete's exit status.
 */
#include "Platform/NetworkExtension/linux/NftTable.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <sstream>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/NetworkExtension/linux/NftRuleset.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::platform::nftTable {
namespace {

// The bit number of CAP_NET_ADMIN in the capability masks.
constexpr int kCapNetAdmin = 12;

tools::ToolRun runNft(const std::vector<std::string>& arguments) {
    return tools::runTool(tools::programFor(tools::kNft), arguments, kToolTimeout);
}

std::vector<std::string> tableArguments(std::string_view verb, std::string_view table) {
    return {std::string(verb), "table", std::string(nftRuleset::kFamily), std::string(table)};
}

}  // namespace

std::optional<NetworkError> apply(const std::string& rulesText) {
    // Checking before running the tool turns missing rights into a clear EPERM instead of an exit
    // status.
    if (!mayChangeFirewall()) {
        return NetworkError{EPERM,
                            "The traffic redirection cannot be installed: this process may not change the "
                            "firewall (network administration rights are missing)"};
    }
    // An anonymous memory file, opened by the tool through our descriptor table.
    UniqueFd rules(::memfd_create("tervix-rules", MFD_CLOEXEC));
    if (!rules) return NetworkError::fromErrno(errno);
    size_t written = 0;
    // Writes until every byte is in and retries on EINTR; a zero-byte write fails with EIO when
    // errno is 0 rather than looping forever.
    while (written < rulesText.size()) {
        const ssize_t n = ::write(rules.get(), rulesText.data() + written, rulesText.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return NetworkError::fromErrno(errno ? errno : EIO);
        written += static_cast<size_t>(n);
    }
    // Opening the /proc descriptor path gives the tool a new file description whose offset starts
    // at 0, even though our own offset sits at the end after the writes.
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(rules.get());
    const auto run = runNft({"-f", path});
    if (!run.started) return NetworkError{ENOENT, "The firewall tool could not be started"};
    if (run.timedOut) return NetworkError{ETIMEDOUT, "The firewall tool did not finish in time"};
    if (run.exitStatus != 0) {
        return NetworkError{EIO, "The firewall tool refused the redirection rules (exit status " +
                                     std::to_string(run.exitStatus) + ")"};
    }
    return std::nullopt;
}

bool remove(std::string_view table) {
    (void)runNft(tableArguments("delete", table));
    return !exists(table);
}

bool exists(std::string_view table) {
    const auto run = runNft(tableArguments("list", table));
    // Failing to start and timing out both count as absent.
    return run.started && !run.timedOut && run.exitStatus == 0;
}

bool mayChangeFirewall() {
    const auto status = fs::readFile("/proc/self/status");
    if (!status) return false;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("CapEff:")) continue;
        // Skips the blanks after the seven-character "CapEff:" label; "CapEff:\t0000000000001000"
        // parses as hex 0x1000, where bit 12 is set.
        const auto digits = line.find_first_not_of(" \t", 7);
        if (digits == std::string::npos) return false;
        std::uint64_t effective = 0;
        const auto [end, error] = std::from_chars(line.data() + digits, line.data() + line.size(), effective, 16);
        // The first CapEff line decides the result.
        return error == std::errc() && ((effective >> kCapNetAdmin) & 1u) != 0;
    }
    return false;
}

}  // namespace tervix::platform::nftTable
