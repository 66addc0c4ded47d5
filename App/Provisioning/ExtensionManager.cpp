/*
 * Installs and upgrades a system extension and tracks whether it is active. The output of the
 * system extension listing tool, read with a time limit, tells whether the bundle is activated and
 * enabled and which builds are present. The bundled build comes from the extension's Info.plist
 * inside the app. activate submits an activation request with this object as delegate, and the
 * delegate callbacks set the state and call the one stored completion. refreshState reads the
 * listing off the main thread and applies the answer on the main run loop only if no request
 * result came in meanwhile. liveSwapIfNewer compares activated and bundled builds to choose
 * between doing nothing, a plain activation, or quiesce, delayed activation and resume.
 */
#include "App/Provisioning/ExtensionManager.h"

#include <array>
#include <charconv>
#include <chrono>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/RunLoop/RunLoop.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"

namespace tervix::app {
namespace {

using namespace std::chrono_literals;
using platform::RunLoop;

// The listing tool answers at once; a hung one must not hold a refresh or the bootstrap.
constexpr auto kListingTimeout = 15s;
// Time between quiescing the caller's work and submitting the upgrade activation.
constexpr auto kLiveSwapDelay = 4000ms;
// A listing line must contain this text, besides the bundle identifier, to count as active.
constexpr std::string_view kActivatedEnabled = "activated enabled";

// Tab and the Unicode space separators, as UTF-8; line ends are not trimmed.
constexpr std::array<std::string_view, 18> kSpaces{"\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001",
                                                   "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                   "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};

std::string_view trimmedSpaces(std::string_view text) {
    // Repeats until a full pass over every separator removes nothing, so a mixed run such as tab,
    // U+00A0, space is stripped from both ends.
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (std::string_view space : kSpaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
            }
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
            }
        }
    }
    return text;
}

// An optional sign, then decimal digits only; nothing on any other character or on overflow.
std::optional<std::int64_t> decimalInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The digit check runs before from_chars, so a leading '+' (which from_chars refuses) is
    // accepted, while a second sign, a blank or a '.' is refused. For example, "+42" gives 42 and
    // "4.2" gives nothing.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::string digits = negative ? "-" : "";
    digits += text;
    std::int64_t value = 0;
    // from_chars reports out of range for values beyond int64, and that becomes nothing.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // The <= lets a text ending in "\n" finish cleanly: start reaches the size, the empty tail is
    // dropped, and find returns npos.
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        const std::string_view line =
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

bool isActiveLine(std::string_view line, std::string_view bundleID) {
    // Both checks are plain substring searches anywhere on the line, in any order.
    return line.find(bundleID) != std::string_view::npos && line.find(kActivatedEnabled) != std::string_view::npos;
}

}  // namespace

std::shared_ptr<ExtensionManager> ExtensionManager::make(std::string bundleID) {
    // An empty identifier would be found on every listing line, so no manager is made and the
    // caller gets null.
    if (bundleID.empty()) return nullptr;
    return std::make_shared<ExtensionManager>(MakeToken{}, std::move(bundleID));
}

void ExtensionManager::setState(State state) {
    // Observers are told before the change; the callback then gets the new state.
    sendWillChange();
    state_ = std::move(state);
    if (stateChanged) stateChanged(state_);
}

void ExtensionManager::complete(bool ok) {
    // The completion is taken out before it is called, so one that starts another activation keeps
    // its newly stored completion. Each completion runs at most once.
    auto completion = std::move(activationCompletion);
    activationCompletion = nullptr;
    if (completion) completion(ok);
}

// MARK: listing

std::optional<std::string> ExtensionManager::systemExtensionsList() {
    // Bounded: a time-out counts as no listing, like a tool that cannot start.
    auto run = platform::tools::runTool(platform::tools::programFor(platform::tools::kSystemextensionsctl), {"list"},
                                        kListingTimeout);
    // Output that is not valid UTF-8 counts as no listing.
    if (!run.started || run.timedOut || !platform::text::isValidUtf8(run.output)) return std::nullopt;
    return std::move(run.output);
}

bool ExtensionManager::isActivatedEnabled(std::string_view bundleID) {
    const auto listing = systemExtensionsList();
    if (!listing) return false;
    for (std::string_view line : nonEmptyLines(*listing))
        if (isActiveLine(line, bundleID)) return true;
    return false;
}

std::optional<std::int64_t> ExtensionManager::parseBuild(std::string_view fromListRow, std::string_view bundleID) {
    const size_t id = fromListRow.find(bundleID);
    if (id == std::string_view::npos) return std::nullopt;
    const std::string_view rest = fromListRow.substr(id + bundleID.size());
    const size_t open = rest.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const size_t close = rest.find(')', open);
    if (close == std::string_view::npos) return std::nullopt;
    // For example, a row with "(1.2/57)" after the identifier gives "1.2/57"; the part after the
    // last slash, trimmed, is 57.
    const std::string_view version = rest.substr(open + 1, close - open - 1);
    const size_t slash = version.rfind('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view build = trimmedSpaces(version.substr(slash + 1));
    if (build.empty()) return std::nullopt;
    return decimalInteger(build);
}

std::optional<std::int64_t> ExtensionManager::activatedVersion(std::string_view bundleID) {
    const auto listing = systemExtensionsList();
    if (!listing) return std::nullopt;
    for (std::string_view line : nonEmptyLines(*listing))
        if (isActiveLine(line, bundleID)) return parseBuild(line, bundleID);  // later lines are not tried
    return std::nullopt;
}

// Unlike activatedVersion, every line naming the bundle counts, active or not, so builds awaiting
// a reboot are included.
std::set<std::int64_t> ExtensionManager::presentBuilds(std::string_view bundleID) {
    std::set<std::int64_t> builds;
    const auto listing = systemExtensionsList();
    if (!listing) return builds;
    for (std::string_view line : nonEmptyLines(*listing)) {
        if (line.find(bundleID) == std::string_view::npos) continue;
        if (auto build = parseBuild(line, bundleID)) builds.insert(*build);
    }
    return builds;
}

std::optional<std::int64_t> ExtensionManager::bundledVersion(std::string_view bundleID) {
    const std::string path = platform::paths::join(platform::bundle::systemExtensionsDirectory(),
                                                   std::string(bundleID) + ".systemextension/Contents/Info.plist");
    const auto bytes = platform::fs::readFile(path);
    const auto info = bytes ? platform::plist::parse(*bytes) : std::nullopt;
    if (!info || !info->dictionary()) return std::nullopt;
    const platform::plist::Value* version = info->member("CFBundleVersion");
    if (!version || !version->string()) return std::nullopt;
    const std::string_view text = trimmedSpaces(*version->string());
    // A whole-number CFBundleVersion is taken as is. Otherwise the last non-empty dot-separated
    // part is used, so "1.4.203" gives 203, "1.4." gives 4, and a last part with non-digits gives
    // nothing.
    if (auto whole = decimalInteger(text)) return whole;
    std::string_view last;
    for (size_t start = 0; start <= text.size();) {
        const size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!part.empty()) last = part;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (last.empty()) return std::nullopt;
    return decimalInteger(last);
}

// MARK: state

void ExtensionManager::refreshState() {
    // While a request is outstanding the delegate callbacks own the state, so no refresh is
    // started.
    if (state_.kind == State::Kind::installing) return;
    auto post = RunLoop::main().poster();
    platform::DispatchQueue::global()->async(
        [weak = weak_from_this(), bundleID = extensionBundleID_, answers = answers_, post = std::move(post)] {
            const bool active = isActivatedEnabled(bundleID);
            post([weak, active, answers] {
                auto self = weak.lock();
                if (!self || self->answers_ != answers) return;
                // Only the installed/not-installed change is applied. An error or not-installed
                // state stays unless the extension is now active.
                if (active && self->state_.kind != State::Kind::installed) {
                    self->setState(State::installed());
                } else if (!active && self->state_.kind == State::Kind::installed) {
                    self->setState(State::notInstalled());
                }
            });
        });
}

void ExtensionManager::activate(std::function<void(bool)> completion) {
    // A completion still stored from an earlier activation is replaced without being called.
    activationCompletion = std::move(completion);
    setState(State::installing());
    auto request = platform::OSSystemExtensionRequest::activationRequest(extensionBundleID_, RunLoop::main());
    request->setDelegate(weak_from_this());
    platform::OSSystemExtensionManager::sharedManager().submitRequest(std::move(request));
    logger.info("Submitted activation request for %{public}s", extensionBundleID_);
}

// MARK: request delegate

platform::OSSystemExtensionReplacementAction ExtensionManager::actionForReplacingExtension(
    const platform::OSSystemExtensionRequest&, const platform::OSSystemExtensionProperties&,
    const platform::OSSystemExtensionProperties&) {
    // Any installed version is replaced, whichever builds the two properties describe.
    return platform::OSSystemExtensionReplacementAction::replace;
}

void ExtensionManager::requestNeedsUserApproval(const platform::OSSystemExtensionRequest&) {
    setState(State::installing());
    logger.info("System extension waiting for user approval in System Settings → General → Login Items & Extensions");
}

void ExtensionManager::didFinishWithResult(const platform::OSSystemExtensionRequest&,
                                           platform::OSSystemExtensionRequestResult result) {
    // Counted before the state change, so a refresh started earlier sees a different count and
    // drops its answer.
    ++answers_;
    switch (result) {
        case platform::OSSystemExtensionRequestResult::completed:
            setState(State::installed());
            logger.info("System extension installed");
            complete(true);
            return;
        // A reboot-pending result keeps the state installing and reports false, which
        // liveSwapIfNewer reads as deferred.
        case platform::OSSystemExtensionRequestResult::willCompleteAfterReboot:
            setState(State::installing());
            logger.info("System extension will complete after reboot");
            complete(false);
            return;
    }
    // Reached only for a result value not handled by the cases above.
    setState(State::error("Unknown result"));
    complete(false);
}

void ExtensionManager::didFailWithError(const platform::OSSystemExtensionRequest&,
                                        const platform::SystemExtensionError& error) {
    ++answers_;
    setState(State::error(error.localizedDescription));
    logger.error("System extension request failed: %{public}s", error.localizedDescription);
    complete(false);
}

// MARK: live upgrade

void ExtensionManager::liveSwapIfNewer(const std::string& kind, const std::function<void()>& quiesce,
                                       std::function<void()> resume) {
    const auto activated = activatedVersion(extensionBundleID_);
    const auto bundled = bundledVersion(extensionBundleID_);
    // When nothing is active and the bundled build is already among the listed builds, it waits
    // for a reboot and nothing is submitted; otherwise this is a fresh install.
    if (!activated) {
        if (bundled && presentBuilds(extensionBundleID_).contains(*bundled)) {
            logger.info(
                "upgrade[%{public}s]: bundled %{public}ld already staged (pending reboot) — no-op, NOT re-stacking",
                kind, *bundled);
            return;
        }
        logger.info("upgrade[%{public}s]: %{public}s not activated + not staged — plain activate() (fresh install)",
                    kind, extensionBundleID_);
        activate();
        return;
    }
    if (!bundled) {
        logger.info("upgrade[%{public}s]: bundled version unknown (activated=%{public}ld) — plain activate() fallback",
                    kind, *activated);
        activate();
        return;
    }
    // For example, activated 57 and bundled 60 means a swap; 60 against 60, or an older bundled
    // build, means no change.
    if (*activated < *bundled) {
        logger.info("upgrade[%{public}s]: activated %{public}ld < bundled %{public}ld — live-swapping (no restart)",
                    kind, *activated, *bundled);
        if (quiesce) quiesce();
        // Held weakly for the wait: a manager gone by then activates nothing, and the caller
        // gets back what it quiesced.
        RunLoop::main().postAfter(kLiveSwapDelay, [weak = weak_from_this(), kind, resume = std::move(resume)] {
            auto self = weak.lock();
            if (!self) {
                if (resume) resume();
                return;
            }
            // Success resumes. A failure that left the state in error also resumes. Any other
            // failure, such as a reboot-pending result that leaves the state installing, keeps the
            // caller quiesced. Once the manager is gone, only success resumes.
            self->activate([weak, kind, resume](bool ok) {
                auto manager = weak.lock();
                if (ok) {
                    if (manager) manager->logger.info("upgrade[%{public}s]: activation completed — resuming", kind);
                    if (resume) resume();
                } else if (manager && manager->state_.kind == State::Kind::error) {
                    // Nothing was swapped: the old build still runs, so what depends on it
                    // comes back rather than staying off until the next start.
                    manager->logger.info("upgrade[%{public}s]: activation failed — resuming", kind);
                    if (resume) resume();
                } else if (manager) {
                    manager->logger.info(
                        "upgrade[%{public}s]: activation deferred to reboot — leaving quiesced (no resume)", kind);
                }
            });
        });
        return;
    }
    logger.info("upgrade[%{public}s]: bundled %{public}ld <= activated %{public}ld — no-op", kind, *bundled,
                *activated);
}

}  // namespace tervix::app
