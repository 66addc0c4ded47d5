#include "CoworkWatcher/CoworkAuditWatcher.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_set>

#include "CoworkWatcher/AuditParser.h"
#include "CoworkWatcher/RunReporting.h"
#include "CoworkWatcher/TranscriptFingerprint.h"
#include "CoworkWatcher/TranscriptLines.h"
#include "Platform/FileSystem/FileStamp.h"
#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/CommandLine.h"
#include "Platform/Text/Utf8.h"
#include "Shared/Whitespace.h"

namespace tervix::coworkwatcher {
namespace {

namespace json = platform::json;
namespace stdfs = std::filesystem;
using json::Value;

constexpr std::string_view kSessionIndex = "Library/Application Support/Claude/claude-code-sessions";
constexpr std::string_view kProjects = ".claude/projects";

// A number written whole, as a user would type it: no blank or control character before it,
// nothing after it, and finite, since an endless or undefined interval cannot be slept.
std::optional<double> wholeNumber(std::string_view text) {
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

bool isHidden(const stdfs::path& path) {
    return path.filename().string().starts_with('.');
}

// Walks `root` at any depth without following links, skipping hidden entries and passing over
// folders it may not read. `descend` says whether to enter a folder; `visit` sees the rest,
// each with its own type (a link is a link, whatever it points to).
void walk(const std::string& root, const std::function<bool(const stdfs::path&)>& descend,
          const std::function<void(const stdfs::path&, stdfs::file_type)>& visit) {
    std::error_code ec;
    stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
        const stdfs::path& path = it->path();
        std::error_code typeError;
        const stdfs::file_type type = it->symlink_status(typeError).type();
        if (isHidden(path) || (type == stdfs::file_type::directory && !descend(path))) {
            if (type == stdfs::file_type::directory) it.disable_recursion_pending();
            continue;
        }
        if (!typeError) visit(path, type);
    }
}

std::chrono::milliseconds sleepTime(double seconds) {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    // Bounded only so the conversion to whole milliseconds stays defined (about 30,000 years).
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, 1e12) * 1000.0));
}

// How often a sleep between polls looks whether it should end early.
constexpr std::chrono::milliseconds kStopCheck{100};

// Size and inode of an open transcript: a new inode at the same path is another file.
struct FileIdentity {
    std::int64_t size = 0;
    std::int64_t inode = 0;
};

std::optional<FileIdentity> identityOf(int fd) {
    const auto stamp = platform::fs::fileStamp(fd);
    if (!stamp) return std::nullopt;
    return FileIdentity{stamp->size, static_cast<std::int64_t>(stamp->inode)};
}

// Whether a transcript still holds the bytes its entry's offset was counted in.
enum class Continuity {
    same,
    copied,      // another file with the same bytes: a copy put in its place
    rewritten,   // cut below the offset, written anew, or another file
    unreadable,  // the bytes before the offset could not be read
};

Continuity continuityOf(int fd, const FileIdentity& file, const Value& fileState, std::int64_t offset) {
    if (file.size < offset) return Continuity::rewritten;
    if (offset == 0) return Continuity::same;
    const auto inode = json::getInt(fileState, "inode");
    const auto kept = json::getString(fileState, "fingerprint");
    // An entry from before fingerprints were kept is judged by its inode, and one from before
    // inodes were kept takes the file it finds.
    if (!kept) return inode && *inode != file.inode ? Continuity::rewritten : Continuity::same;
    const auto now = TranscriptFingerprint::at(fd, offset);
    if (!now) return Continuity::unreadable;
    if (*now != *kept) return Continuity::rewritten;
    return inode && *inode != file.inode ? Continuity::copied : Continuity::same;
}

}  // namespace

WatcherArguments parseArguments(std::span<const std::string> arguments) {
    WatcherArguments out;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--poll") {
            if (i + 1 == arguments.size()) {
                out.refusal = "--poll needs a number of seconds";
                return out;
            }
            const auto value = wholeNumber(arguments[i + 1]);
            if (!value) {
                out.refusal = "--poll takes a number of seconds, not '" + arguments[i + 1] + "'";
                return out;
            }
            // A negative interval cannot be slept, and one of days would leave the watcher idle.
            if (*value < 0 || *value > kMaxPollSeconds) {
                out.refusal = "--poll takes from 0 to " + std::to_string(static_cast<int>(kMaxPollSeconds)) +
                              " seconds, not '" + arguments[i + 1] + "'";
                return out;
            }
            out.pollInterval = *value;
            ++i;
        } else if (argument == "--from-start") {
            out.fromStart = true;
        } else if (argument == "--verbose") {
            out.verbose = true;
        } else {
            out.refusal = platform::commandline::problemWith(argument);
            return out;
        }
    }
    return out;
}

namespace {

// The real steady clock and profile wherever a test put none.
WatcherEnvironment withDefaults(WatcherEnvironment environment) {
    if (!environment.steadyNow) environment.steadyNow = [] { return std::chrono::steady_clock::now(); };
    if (!environment.resolveProfile) environment.resolveProfile = [] { return TervixConfig::resolveProfile(); };
    return environment;
}

}  // namespace

CoworkAuditWatcher::CoworkAuditWatcher(double pollInterval, bool fromStart, bool verbose, Environment environment)
    : pollInterval_(pollInterval),
      fromStart_(fromStart),
      verbose_(verbose),
      cursorPath_(platform::paths::join(platform::paths::homeDirectory(), ".tervix/cowork-cursor.json")),
      store_(cursorPath_),
      environment_(withDefaults(std::move(environment))),
      gone_(environment_.steadyNow) {}

platform::Clock& CoworkAuditWatcher::clock() const {
    return environment_.clock != nullptr ? *environment_.clock : platform::systemClock();
}

void CoworkAuditWatcher::run() {
    // 1-2. The profile, once for the life of the process.
    const auto profile = environment_.resolveProfile();
    if (!profile) {
        logger_.error("No profile in ~/.tervix/config (need [claude-cowork] or [claude-code]) — exiting");
        return;
    }
    const std::string agentSlug = profile->agentSlug.value_or("");
    if (agentSlug.empty()) {
        logger_.error("no agent_slug configured — runs will be created without attribution to an agent");
    }

    // 3-4. The client.
    ObserveClient::Options options = environment_.clientOptions;
    if (options.transport.clock == nullptr) options.transport.clock = &clock();
    const ObserveClient client(profile->apiUrl, profile->apiKey, std::move(options));
    logger_.notice("watching cowork sessions; profile=%{public}s agent=%{public}s poll=%fs", profile->name, agentSlug,
                   pollInterval_);

    // 5-6. The cursor, seeded unless told to read new transcripts from their start.
    CursorMap state = loadCursor();
    if (!fromStart_) seedCursorToEOF(state);

    // 7. Poll until stopped. The first heartbeat follows the first poll, the next ones come on
    // the steady clock: a step of the wall clock neither stops them nor hurries them.
    std::optional<GoneTranscripts::SteadyTime> lastHeartbeat;
    while (!stopping() && (!environment_.keepPolling || environment_.keepPolling())) {
        pollOnce(state, client, agentSlug);
        if (stopping()) break;
        const auto now = environment_.steadyNow();
        if (!agentSlug.empty() && (!lastHeartbeat || now - *lastHeartbeat >= kHeartbeatInterval)) {
            (void)client.heartbeat(agentSlug);  // a failed heartbeat waits for the next turn
            lastHeartbeat = now;
        }
        sleepUnlessStopping(pollInterval_);
    }
}

bool CoworkAuditWatcher::stopping() const {
    return environment_.stopRequested && environment_.stopRequested();
}

void CoworkAuditWatcher::sleepUnlessStopping(double seconds) const {
    for (auto left = sleepTime(seconds); left.count() > 0 && !stopping(); left -= kStopCheck)
        clock().sleepFor(std::min(left, kStopCheck));
}

CoworkAuditWatcher::CursorMap CoworkAuditWatcher::loadCursor() {
    return store_.load();
}

Value CoworkAuditWatcher::newFileState(std::int64_t offset, std::int64_t inode) {
    return {{"offset", offset}, {"run_id", nullptr}, {"workflow_id", nullptr}, {"step_position", 0}, {"inode", inode}};
}

void CoworkAuditWatcher::seedCursorToEOF(CursorMap& state) {
    long added = 0;
    for (const std::string& path : auditFiles()) {
        if (state.contains(path)) continue;
        const platform::UniqueFd fd = platform::fs::openRegularFile(path, platform::fs::Links::refuse);
        const auto file = fd ? identityOf(fd.get()) : std::nullopt;
        if (!file) continue;
        state[path] = newFileState(file->size, file->inode);
        fingerprint(state[path], fd.get(), file->size, std::nullopt);
        ++added;
    }
    if (added == 0) return;
    logger_.notice("seeded cursor to EOF for %{public}ld audit files (tail-only)", added);
    saveCursor(state);
}

void CoworkAuditWatcher::saveCursor(const CursorMap& state) {
    if (!store_.saveAll(state)) logger_.error("cursor save failed: %{public}s", std::strerror(errno));
}

void CoworkAuditWatcher::saveEntry(const CursorMap& state, const std::string& path) {
    if (!store_.save(state, path)) logger_.error("cursor save failed: %{public}s", std::strerror(errno));
}

std::set<std::string> CoworkAuditWatcher::desktopSessionIds() const {
    std::set<std::string> ids;
    const std::string root = platform::paths::join(platform::paths::homeDirectory(), kSessionIndex);
    walk(
        root, [](const stdfs::path&) { return true; },
        [&](const stdfs::path& path, stdfs::file_type type) {
            if (type != stdfs::file_type::regular || !path.filename().string().starts_with("local_") ||
                path.extension() != ".json") {
                return;
            }
            const auto text = platform::fs::readFile(path.string(), platform::fs::Links::refuse);
            const auto index = text ? json::parseObject(*text) : std::nullopt;
            if (!index) return;
            const auto id = json::getString(*index, "cliSessionId");
            if (id && !id->empty()) ids.insert(*id);
        });
    return ids;
}

std::vector<std::string> CoworkAuditWatcher::auditFiles() const {
    std::vector<std::string> files;
    const auto ids = desktopSessionIds();
    if (ids.empty()) return files;
    const std::string root = platform::paths::join(platform::paths::homeDirectory(), kProjects);
    walk(
        root,
        [](const stdfs::path& path) {
            return std::find(skipDirs.begin(), skipDirs.end(), path.filename().string()) == skipDirs.end();
        },
        [&](const stdfs::path& path, stdfs::file_type type) {
            if (type == stdfs::file_type::regular && path.extension() == ".jsonl" &&
                ids.contains(path.stem().string())) {
                files.push_back(path.string());
            }
        });
    return files;
}

void CoworkAuditWatcher::pollOnce(CursorMap& state, const ObserveClient& client, std::string_view agentSlug) {
    const auto files = auditFiles();
    if (verbose_) logger_.debug("found %{public}ld audit.jsonl files", static_cast<long>(files.size()));
    forgetGoneTranscripts(state, files);
    for (const std::string& path : files) {
        if (stopping()) return;
        pollTranscript(state, path, client, agentSlug);
    }
}

void CoworkAuditWatcher::forgetGoneTranscripts(CursorMap& state, const std::vector<std::string>& found) {
    const std::unordered_set<std::string_view> present(found.begin(), found.end());
    std::vector<std::string> changed;
    std::vector<std::string> gone;
    for (auto& [path, entry] : state.items()) {
        if (!entry.is_object()) continue;
        switch (gone_.found(path, entry, present.contains(path) || !platform::fs::isAbsent(path))) {
            case GoneTranscripts::Change::none:
                break;
            case GoneTranscripts::Change::entry:
                changed.push_back(path);
                break;
            case GoneTranscripts::Change::drop:
                gone.push_back(path);
                break;
        }
    }
    for (std::string& path : gone) {
        state.erase(path);
        changed.push_back(std::move(path));
    }
    for (const std::string& path : changed)
        saveEntry(state, path);
}

void CoworkAuditWatcher::pollTranscript(CursorMap& state, const std::string& path, const ObserveClient& client,
                                        std::string_view agentSlug) {
    const platform::UniqueFd fd = platform::fs::openRegularFile(path, platform::fs::Links::refuse);
    if (!fd) return;
    const auto file = identityOf(fd.get());
    if (!file) return;
    // 1. The entry, or a new one read from the start.
    const bool known = state.contains(path);
    if (!known) state[path] = newFileState(0, file->inode);
    Value& fileState = state[path];

    // 2. Only the bytes past the offset; a negative offset (never written here) reads from the start.
    std::int64_t offset = std::max<std::int64_t>(json::getInt(fileState, "offset").value_or(0), 0);
    const Continuity continuity = continuityOf(fd.get(), *file, fileState, offset);
    if (continuity == Continuity::unreadable) {
        logger_.error("seek/read failed for %{public}s", path);
        return;
    }
    if (continuity == Continuity::rewritten) {
        logger_.notice("%{public}s was truncated or replaced — reading it again from the start", path);
        offset = 0;
        fileState["offset"] = 0;
        SeenKeys keys(fileState);
        keys.rereadFromStart();
        keys.store(fileState);
    } else if (continuity == Continuity::copied) {
        logger_.notice("%{public}s was replaced by a copy of itself — reading on from its offset", path);
    }
    // A transcript first met now, or whose file changed, is entered before any of it is
    // reported: a restart must go on from here, not take it for one that was there at start and
    // skip to its end, nor read on from an offset counted in other bytes.
    if (!known || continuity != Continuity::same || !fileState.contains("fingerprint") ||
        json::getInt(fileState, "inode") != file->inode) {
        fileState["inode"] = file->inode;
        fingerprint(fileState, fd.get(), offset, std::nullopt);
    }
    saveEntry(state, path);
    if (file->size <= offset) return;

    // 3-5. Complete lines, in bounded chunks, each decoded on its own; positions count raw bytes.
    SeenKeys keys(fileState);
    TranscriptLines lines(fd.get(), offset, file->size);
    std::int64_t position = offset;
    // The last line consumed as it was read, for the fingerprint; none after a line passed over.
    std::optional<std::string> lastLine;
    auto lastSave = clock().now();
    // 6. What has been consumed so far, with the keys it reported; also saved during long passes.
    const auto commit = [&] {
        if (position != json::getInt(fileState, "offset")) fingerprint(fileState, fd.get(), position, lastLine);
        fileState["offset"] = position;
        keys.store(fileState);
        saveEntry(state, path);
        lastSave = clock().now();
    };
    // The keys of a reported line are saved before the next line is reported, so a kill repeats
    // at most the line in flight: a restart reads again from the offset, and the keys pass over
    // what was reported since. The offset and fingerprint wait for the pass's end (or a second),
    // which keeps each of these saves to what the line added.
    std::uint64_t keysSaved = keys.added();
    while (const auto line = lines.next()) {
        if (keys.added() != keysSaved) {
            keys.store(fileState);
            saveEntry(state, path);
            keysSaved = keys.added();
        }
        if (line->oversized) {
            logger_.error("skipping line over %{public}ld bytes in %{public}s",
                          static_cast<long>(TranscriptLines::kMaxLine), path);
            lastLine.reset();
        } else {
            const std::string text = platform::text::repairedUtf8(line->bytes);
            const std::string_view trimmed = Whitespace::trimmed(text);
            if (!trimmed.empty()) {
                const auto record = json::parseObject(trimmed);
                if (!record) {
                    logger_.error("skipping malformed line in %{public}s", path);
                } else if (!processLine(*record, fileState, keys, client, agentSlug, path)) {
                    break;  // this line and the ones after it wait for the next poll
                }
            }
            const std::string_view bytes = line->bytes;
            lastLine =
                std::string(bytes.substr(bytes.size() - std::min(bytes.size(), TranscriptFingerprint::kWindow - 1)));
            *lastLine += '\n';
        }
        position += line->length;
        if (stopping()) break;
        if (clock().now() - lastSave >= kSaveInterval) {
            commit();
            keysSaved = keys.added();
        }
    }
    if (lines.failed()) logger_.error("seek/read failed for %{public}s", path);
    if (position == file->size) keys.endReread();
    // Saved when anything changed, the keys of a line that waits among them.
    commit();
}

// The fingerprint of the bytes before `offset`. One that cannot be taken (the file shrank under
// the read) is empty and matches nothing, so the next poll reads the transcript again from its
// start rather than trust an offset in bytes it could not see.
void CoworkAuditWatcher::fingerprint(Value& fileState, int fd, std::int64_t offset,
                                     std::optional<std::string_view> lastLine) {
    fileState["fingerprint"] = TranscriptFingerprint::at(fd, offset, lastLine).value_or(std::string());
}

std::string CoworkAuditWatcher::eventDedupKey(const Value& lineObj, const CoworkEvent& event) {
    auto base = json::getString(lineObj, "uuid");
    if (!base) base = json::getString(lineObj, "id");
    if (!base) base = json::getString(event.payload, "message_id");
    if (!base) base = json::getString(event.payload, "tool_use_id");
    return base.value_or("") + ":" + event.kind + ":" + json::getString(event.payload, "tool_use_id").value_or("");
}

bool CoworkAuditWatcher::processLine(const Value& lineObj, Value& fileState, SeenKeys& keys,
                                     const ObserveClient& client, std::string_view agentSlug,
                                     const std::string& path) const {
    // 1-2. The record's events; the keys already reported are the pass's set.
    const auto events = AuditParser::parse(lineObj, &clock());

    for (const CoworkEvent& event : events) {
        // 3.1 Already reported.
        std::string key = eventDedupKey(lineObj, event);
        if (keys.seen(key)) continue;

        // 3.2 A daily run belongs to one UTC day.
        if (!agentSlug.empty()) {
            const auto cached = json::getString(fileState, "daily_session_date");
            const std::string today = RunReporting::todayDateUTC(clock());
            if (cached && *cached != today) {
                logger_.notice("daily run stale (cached=%{public}s today=%{public}s) — rolling over", *cached, today);
                fileState["run_id"] = nullptr;
                fileState["workflow_id"] = nullptr;
                fileState["daily_session_date"] = nullptr;
            }
        }

        // 3.3 A session's start without a run only opens one; it is not itself a step.
        if (json::getString(fileState, "run_id").value_or("").empty()) {
            RunReporting::ensureRunStarted(event, fileState, client, agentSlug);
            if (event.kind == "session_init") continue;
        }

        // 3.4-3.5 Report it, or leave the line for the next poll. Keys of events reported before
        // a failure stay, so a retried line never repeats them.
        const std::string runID = json::getString(fileState, "run_id").value_or("");
        if (runID.empty()) {
            logger_.error("could not establish run for %{public}s — will retry", path);
            return false;
        }
        if (!RunReporting::appendEventToRun(event, runID, fileState, client)) return false;
        keys.add(std::move(key));
    }

    // 4. Bounded: the newest keys are the ones a retried line can meet again.
    keys.prune();
    return true;
}

}  // namespace tervix::coworkwatcher
