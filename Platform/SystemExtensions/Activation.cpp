#include "Platform/SystemExtensions/Activation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/Scheduler.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/NetworkExtension/ExtensionHost.h"
#include "Platform/NetworkExtension/FilterHost.h"
#include "Platform/NetworkExtension/SavedConfigurationStore.h"
#include "Platform/Paths/Paths.h"
#include "Platform/PropertyList/PropertyList.h"
#include "Platform/SystemExtensions/ExtensionPrograms.h"
#include "Platform/SystemExtensions/ExtensionRegistry.h"
#include "Platform/SystemExtensions/StoreCopy.h"

namespace tervix::platform::sysext {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kApprovalPoll = 200ms;

// The proxy extension removes its traffic redirection with this entry once its program ended.
const std::map<std::string, std::vector<std::string>, std::less<>> kExitCleanup{
    {"dev.tervix.setup.proxymonitor", {"--cleanup"}},
};

struct Located {
    std::string directory;  // the extension bundle inside the application
    OSSystemExtensionProperties properties;
    std::string executable;  // CFBundleExecutable, "" for none
};

SystemExtensionError failure(int code, std::string description) {
    return {code, std::move(description)};
}

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string out(resolved);
    std::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own buffer
    return out;
}

const std::string* stringMember(const plist::Value& info, std::string_view key) {
    const plist::Value* value = info.member(key);
    return value ? value->string() : nullptr;
}

// The first folder of `path` (a real path, without links) or above it that anyone but root
// and this process's user could change: one of another user, or writable by group or others.
// Nothing when there is none. In a sandbox, its root stands for "/" for what lies below it.
std::optional<std::string> folderOthersCanChange(const std::string& path) {
    const std::string sandbox = paths::sandboxRoot();
    std::string folder = !sandbox.empty() && path.starts_with(sandbox + "/") ? sandbox : "/";
    for (std::string_view rest = std::string_view(path).substr(folder == "/" ? 1 : folder.size());;) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return folder;
        }
        while (rest.starts_with('/'))
            rest.remove_prefix(1);
        if (rest.empty()) return std::nullopt;
        const size_t slash = std::min(rest.find('/'), rest.size());
        folder = paths::join(folder, std::string(rest.substr(0, slash)));
        rest.remove_prefix(slash);
    }
}

// The extension as the requesting application carries it. Only a bundle that really lies
// inside the application's own bundle is taken: a link out of it could slip in any program.
// Root runs what it copies from there, so the bundle, the folders above it and those down to
// the extension must be root's and writable by nobody else, as the installed application's are.
std::variant<Located, SystemExtensionError> locate(const std::string& identifier, const std::string& bundle) {
    const std::string quoted = "\"" + identifier + "\"";
    const std::string directory = paths::join(paths::join(bundle, "Contents/Library/SystemExtensions"),
                                              paths::safeFileName(identifier) + ".systemextension");
    const auto realBundle = realPath(bundle);
    const auto realExtension = realPath(directory);
    if (identifier.empty() || !realBundle || !realExtension || !realExtension->starts_with(*realBundle + "/") ||
        !std::filesystem::is_directory(*realExtension)) {
        return failure(4, "The system extension " + quoted + " was not found in the application bundle.");
    }
    if (const auto folder = folderOthersCanChange(*realExtension)) {
        return failure(3, "The system extension " + quoted + " is not in a protected place: " + *folder +
                              " can be changed by other users.");
    }
    const auto unreadable = failure(8, "The property list of the system extension " + quoted + " cannot be read.");
    const auto bytes = fs::readFile(paths::join(*realExtension, "Contents/Info.plist"), fs::Links::refuse);
    const auto info = bytes ? plist::parse(*bytes) : std::nullopt;
    if (!info || !info->dictionary()) return unreadable;
    const std::string* id = stringMember(*info, "CFBundleIdentifier");
    const std::string* version = stringMember(*info, "CFBundleVersion");
    const std::string* shortVersion = stringMember(*info, "CFBundleShortVersionString");
    if (!id || *id != identifier || !version || version->empty()) return unreadable;
    Located located{*realExtension, {identifier, shortVersion ? *shortVersion : "", *version}, ""};
    if (const std::string* executable = stringMember(*info, "CFBundleExecutable");
        executable && paths::safeFileName(*executable) == *executable) {
        located.executable = *executable;
    }
    return located;
}

// Each identifier's newest request; an older one still waiting for approval gives up. Never
// destroyed: a request's approval check may still run on its queue while the process exits.
std::mutex generationsMutex;
std::map<std::string, std::uint64_t, std::less<>>& generations() {
    static auto* table = new std::map<std::string, std::uint64_t, std::less<>>;
    return *table;
}

std::uint64_t nextGeneration(const std::string& identifier) {
    std::lock_guard lock(generationsMutex);
    return ++generations()[identifier];
}

bool isCurrentGeneration(const std::string& identifier, std::uint64_t generation) {
    std::lock_guard lock(generationsMutex);
    return generations()[identifier] == generation;
}

struct Chosen {
    sysext::testing::Outcome outcome;
    long raw;
};
// Never destroyed, like the generations: requests read it on their queues.
std::mutex outcomesMutex;
std::map<std::string, Chosen, std::less<>>& outcomes() {
    static auto* table = new std::map<std::string, Chosen, std::less<>>;
    return *table;
}

Chosen takeOutcome(const std::string& identifier) {
    std::lock_guard lock(outcomesMutex);
    auto it = outcomes().find(identifier);
    if (it == outcomes().end()) return {sysext::testing::Outcome::install, 0};
    Chosen chosen = it->second;
    outcomes().erase(it);
    return chosen;
}

KnownBuild buildOf(const Located& located, BuildState state) {
    KnownBuild build;
    build.identifier = located.properties.bundleIdentifier;
    build.shortVersion = located.properties.bundleShortVersion;
    build.build = located.properties.bundleVersion;
    build.name = located.executable;
    build.state = state;
    return build;
}

bool sameBuild(const KnownBuild& known, const OSSystemExtensionProperties& properties) {
    return known.identifier == properties.bundleIdentifier && known.build == properties.bundleVersion &&
           known.shortVersion == properties.bundleShortVersion;
}

// Drops the not-yet-running entries of this build, so one build has one line.
void forgetPending(Registry& registry, const OSSystemExtensionProperties& properties) {
    std::erase_if(registry.builds, [&](const KnownBuild& known) {
        return sameBuild(known, properties) && known.state != BuildState::enabled;
    });
}

class Activation : public std::enable_shared_from_this<Activation> {
public:
    Activation(std::shared_ptr<ActivationPeer> peer, std::string identifier, std::string bundle,
               std::shared_ptr<DispatchQueue> queue)
        : peer_(std::move(peer)),
          identifier_(std::move(identifier)),
          queue_(std::move(queue)),
          generation_(nextGeneration(identifier_)),
          store_(storeDirectory()),
          bundle_(std::move(bundle)) {}

    void begin() {
        auto found = locate(identifier_, bundle_);
        if (auto* error = std::get_if<SystemExtensionError>(&found)) return peer_->failed(*error);
        located_ = std::get<Located>(std::move(found));
        peer_->accepted();
        auto registry = readRegistry(store_);
        if (!registry) return peer_->failed(storeFailure());
        const KnownBuild* active = registry->enabledBuild(identifier_);
        if (!active || sameBuild(*active, located_.properties))
            return replaced(OSSystemExtensionReplacementAction::replace);
        const OSSystemExtensionProperties existing{active->identifier, active->shortVersion, active->build};
        // The peer answers on its own thread; the work goes on here once it has.
        peer_->askReplacement(existing, located_.properties,
                              [self = shared_from_this()](OSSystemExtensionReplacementAction action) {
                                  self->queue_->async([self, action] { self->replaced(action); });
                              });
    }

private:
    void replaced(OSSystemExtensionReplacementAction action) {
        if (action != OSSystemExtensionReplacementAction::replace) {
            return peer_->failed(
                failure(10, "The replacement of the system extension \"" + identifier_ + "\" was cancelled."));
        }
        bool approved = false;
        const bool recorded = updateRegistry(store_, [&](Registry& registry) {
            approved = registry.isApproved(identifier_);
            if (approved) return;
            forgetPending(registry, located_.properties);
            registry.builds.push_back(buildOf(located_, BuildState::waitingForUser));
        });
        if (!recorded) return peer_->failed(storeFailure());
        if (approved) return install();
        peer_->needsApproval();
        waitForApproval();
    }

    void waitForApproval() {
        std::weak_ptr<DispatchQueue> queue = queue_;
        realScheduler().schedule(kApprovalPoll, [queue, self = shared_from_this()] {
            if (auto q = queue.lock()) q->async([self] { self->checkApproval(); });
        });
    }

    void checkApproval() {
        // A newer request for the same extension takes over; a store that went away ends the wait.
        if (!isCurrentGeneration(identifier_, generation_)) return;
        const auto registry = readRegistry(store_);
        if (!registry || !std::filesystem::exists(store_)) return;
        if (registry->isApproved(identifier_)) return install();
        waitForApproval();
    }

    void install() {
        const Chosen chosen = takeOutcome(identifier_);
        if (chosen.outcome == sysext::testing::Outcome::rawResult) return peer_->finished(chosen.raw);
        if (chosen.outcome == sysext::testing::Outcome::waitForRestart) {
            const bool recorded = updateRegistry(store_, [&](Registry& registry) {
                forgetPending(registry, located_.properties);
                registry.builds.push_back(buildOf(located_, BuildState::staged));
            });
            if (!recorded) return peer_->failed(storeFailure());
            return peer_->finished(static_cast<long>(OSSystemExtensionRequestResult::willCompleteAfterReboot));
        }
        std::string why;
        auto program = copyIntoStore(why);
        if (!program) {
            return peer_->failed(
                failure(1, "The system extension \"" + identifier_ + "\" could not be installed: " + why + "."));
        }
        if (identifier_ == ExtensionHost::kProviderBundleIdentifier ||
            identifier_ == FilterHost::kProviderBundleIdentifier) {
            // The setup application saves the network configurations as the agent user as soon
            // as it hears of the completion, maybe before the program made their folder.
            (void)SavedConfigurationStore().prepareDirectory();
        }
        swapProgram(*program, paths::join(buildFolder(), paths::safeFileName(identifier_) + ".plist"));
        peer_->finished(static_cast<long>(OSSystemExtensionRequestResult::completed));
    }

    // The system runs its own copy, in a folder only root can write: never the application's
    // bundle, which its user can change.
    std::optional<std::string> copyIntoStore(std::string& why) {
        const std::string target = paths::join(buildFolder(), paths::safeFileName(identifier_) + ".systemextension");
        std::error_code error;
        std::filesystem::remove_all(target, error);
        if (error || !fs::makeDirectories(buildFolder(), 0755)) {
            why = target + " cannot be made";
            return std::nullopt;
        }
        const CopyResult copied = copyBundle(located_.directory, target);
        if (!copied.copied) {
            why = copied.why;
            std::filesystem::remove_all(target, error);
            return std::nullopt;
        }
        if (located_.executable.empty()) return std::string();
        const std::string program = paths::join(target, "Contents/MacOS/" + located_.executable);
        return fs::isExecutableFile(program) ? program : std::string();
    }

    // The store's folder for this build: its copy of the bundle and its service's property list.
    std::string buildFolder() const {
        return paths::join(paths::join(store_, paths::safeFileName(identifier_)),
                           paths::safeFileName(located_.properties.bundleVersion));
    }

    // Ends the running build's program, starts the new one and records the new build as running.
    void swapProgram(const std::string& program, const std::string& propertyList) {
        std::optional<KnownBuild> previous;
        (void)updateRegistry(store_, [&](Registry& registry) {
            if (KnownBuild* active = registry.enabledBuild(identifier_)) previous = *active;
        });
        if (previous && !previous->program.empty()) {
            const auto cleanup = kExitCleanup.find(identifier_);
            stopProgram(identifier_, previous->program,
                        cleanup == kExitCleanup.end() ? std::vector<std::string>{} : cleanup->second);
        }
        KnownBuild running = buildOf(located_, BuildState::enabled);
        running.program = program;
        if (!program.empty()) running.pid = startProgram(identifier_, program, propertyList);
        (void)updateRegistry(store_, [&](Registry& registry) {
            // One terminated line per extension is enough to show what was replaced.
            std::erase_if(registry.builds, [&](const KnownBuild& known) {
                return known.identifier == identifier_ && known.state == BuildState::terminated;
            });
            forgetPending(registry, located_.properties);
            for (auto& known : registry.builds) {
                if (known.identifier != identifier_ || known.state != BuildState::enabled) continue;
                known.state = BuildState::terminated;
                known.pid = 0;
            }
            std::erase_if(registry.builds, [&](const KnownBuild& known) {
                return known.state == BuildState::terminated && sameBuild(known, located_.properties);
            });
            registry.builds.push_back(running);
        });
    }

    SystemExtensionError storeFailure() const {
        return failure(1, "The system extension store at " + store_ + " is not usable.");
    }

    std::shared_ptr<ActivationPeer> peer_;
    const std::string identifier_;
    std::shared_ptr<DispatchQueue> queue_;
    std::uint64_t generation_;
    // Where the system keeps its record, and the requesting application, as at submission.
    const std::string store_;
    const std::string bundle_;
    Located located_;
};

}  // namespace

void activate(std::shared_ptr<ActivationPeer> peer, const std::string& identifier, const std::string& bundle,
              const std::shared_ptr<DispatchQueue>& queue) {
    auto activation = std::make_shared<Activation>(std::move(peer), identifier, bundle, queue);
    queue->async([activation] { activation->begin(); });
}

}  // namespace tervix::platform::sysext

namespace tervix::platform::sysext::testing {

void setNextOutcome(const std::string& identifier, Outcome outcome, long raw) {
    std::lock_guard lock(outcomesMutex);
    outcomes()[identifier] = {outcome, raw};
}

void clearOutcomes() {
    std::lock_guard lock(outcomesMutex);
    outcomes().clear();
}

}  // namespace tervix::platform::sysext::testing
