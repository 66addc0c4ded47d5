// The log store on disk: its folders, the line format and the merged, windowed read.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <queue>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/FileSystem/SharedFiles.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"

namespace tervix::platform {
namespace {

constexpr const char* kStoreFileName = "entries.log";
// A full file is moved here, over the one before, so each uid keeps one older file.
constexpr const char* kOlderFileName = "entries.log.1";
// Only its user can open it, so no other user can hold up that user's moves.
constexpr const char* kMoveLockName = "entries.lock";

// Writable by its owner alone.
bool closedToOthers(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The store's top folder. Whoever may write there could make any user's folder first, so it
// must be a real folder of root that nobody else can write; a store the caller made itself (a
// test's sandbox) counts for the caller alone.
UniqueFd openStoreTop(bool create) {
    const std::string dir = logStoreDirectory();
    const auto open = [&] { return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)); };
    UniqueFd fd = open();
    if (!fd && errno == ENOENT && create && fs::makeDirectoriesWithMode(dir, 0755)) fd = open();
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && st.st_uid != ::geteuid()) || !closedToOthers(st))
        return {};
    return fd;
}

// `uid`'s folder below the top folder, trusted only while it is a real folder of that uid that
// nobody else can write. Made when missing where the caller may: root for anyone, a user only
// in a top folder of its own.
UniqueFd openUserFolder(int top, uid_t uid, bool create) {
    const std::string name = std::to_string(uid);
    const auto open = [&] {
        return UniqueFd(::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    UniqueFd fd = open();
    const bool made = !fd && errno == ENOENT && create && ::mkdirat(top, name.c_str(), 0700) == 0;
    // Another thread or process of this user may have made it first.
    if (!fd && !made && errno == EEXIST) fd = open();
    if (made) {
        fd = open();
        // Readers of every uid read root's and the agent user's lines, whatever the writer's umask.
        if (!fd || ::fchmod(fd.get(), 0755) != 0 || (uid != ::geteuid() && ::fchown(fd.get(), uid, -1) != 0)) {
            (void)::unlinkat(top, name.c_str(), AT_REMOVEDIR);
            return {};
        }
    }
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != uid || !closedToOthers(st)) return {};
    return fd;
}

// Root's writers make the agent user's folder, which the agent user cannot make itself.
void prepareAgentUserFolder(int top) {
    const auto agent = fs::agentUser();
    if (!agent || *agent == 0) return;
    struct stat st {};
    if (::fstatat(top, std::to_string(*agent).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return;
    (void)openUserFolder(top, *agent, true);
}

// "0", "501": the decimal form of a uid, as the writers name their folders.
std::optional<uid_t> folderUid(std::string_view name) {
    if (name.empty() || name.size() > 10 || (name.size() > 1 && name.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    if (error != std::errc() || end != name.data() + name.size() || value >= static_cast<uid_t>(-1))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

// The digits of `text` from `at` as a number; nothing when one is not a digit.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(int year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const int era = (year >= 0 ? year : year - 399) / 400;
    const int yearOfEra = year - era * 400;
    const int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return static_cast<std::int64_t>(era) * 146097 + dayOfEra - 719468;
}

}  // namespace

bool isRootServiceSubsystem(std::string_view subsystem) {
    // The content filter, the proxy extension and the activation service: only root runs them.
    constexpr std::string_view kRootServices[] = {"dev.tervix.setup.flowmonitor", "dev.tervix.setup.proxymonitor",
                                                  "dev.tervix.setup.dnsproxy", "dev.tervix.sysextd"};
    return std::find(std::begin(kRootServices), std::end(kRootServices), subsystem) != std::end(kRootServices);
}

std::string logStoreDirectory() {
    return paths::hostPath("/private/var/log/tervix-unified-log");
}

std::string logStoreFile(uid_t uid) {
    return paths::join(paths::join(logStoreDirectory(), std::to_string(uid)), kStoreFileName);
}

bool prepareLogStoreFolder(uid_t uid) {
    const UniqueFd top = openStoreTop(true);
    return top && openUserFolder(top.get(), uid, true);
}

namespace {

// Only this user's own regular file with one name: never a FIFO, a device, or a hard link to a
// file elsewhere.
bool ownStoreFile(const struct stat& st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_uid == uid && st.st_nlink == 1;
}

// This user's file in `folder`, opened to append to, with what it was found to be; no file when
// it is not this user's own.
UniqueFd openOwnStoreFile(int folder, uid_t uid, struct stat& st) {
    UniqueFd fd(
        ::openat(folder, kStoreFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !ownStoreFile(st, uid)) return {};
    return fd;
}

// Moves the full file `full` aside, over the older one, unless another writer of this user has
// already done so: under the lock the check and the move are one step, so two writers that find
// the file full at once never move the new file over the one just moved.
void moveFullFileAside(int folder, uid_t uid, ino_t full) {
    const UniqueFd lock(::openat(folder, kMoveLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!lock || ::fstat(lock.get(), &st) != 0 || !ownStoreFile(st, uid) || (st.st_mode & 077) != 0 ||
        ::flock(lock.get(), LOCK_EX) != 0)
        return;
    if (::fstatat(folder, kStoreFileName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == full)
        (void)::renameat(folder, kStoreFileName, folder, kOlderFileName);
}

}  // namespace

LogStoreAppend openLogStoreForAppend() {
    LogStoreAppend opened;
    opened.directory = logStoreDirectory();
    opened.uid = ::geteuid();
    UniqueFd top = openStoreTop(true);
    if (!top) return opened;
    if (opened.uid == 0) prepareAgentUserFolder(top.get());
    UniqueFd folder = openUserFolder(top.get(), opened.uid, true);
    if (!folder) return opened;
    struct stat st {};
    UniqueFd fd = openOwnStoreFile(folder.get(), opened.uid, st);
    if (fd && st.st_size >= kLogStoreFileLimit) {
        moveFullFileAside(folder.get(), opened.uid, st.st_ino);
        fd = openOwnStoreFile(folder.get(), opened.uid, st);
    }
    struct stat topInfo {};
    struct stat folderInfo {};
    if (!fd || ::fstat(top.get(), &topInfo) != 0 || ::fstat(folder.get(), &folderInfo) != 0) {
        errno = EPERM;
        return opened;
    }
    if ((st.st_mode & 07777) != 0644) (void)::fchmod(fd.get(), 0644);
    opened.device = st.st_dev;
    opened.topInode = topInfo.st_ino;
    opened.folderInode = folderInfo.st_ino;
    opened.fileInode = st.st_ino;
    opened.top = std::move(top);
    opened.folder = std::move(folder);
    opened.file = std::move(fd);
    return opened;
}

bool logStoreStillOpen(const LogStoreAppend& opened) {
    if (!opened.file || opened.uid != ::geteuid() || opened.directory != logStoreDirectory()) return false;
    // The same checks as at opening, on what the names lead to now: a store, folder or file
    // that was replaced, moved, opened to others or given away sends the writer back to open,
    // and so does a file that has grown to its limit, to be moved aside there.
    struct stat top {};
    struct stat folder {};
    struct stat file {};
    if (::lstat(opened.directory.c_str(), &top) != 0 || top.st_ino != opened.topInode || !S_ISDIR(top.st_mode) ||
        (top.st_uid != 0 && top.st_uid != opened.uid) || !closedToOthers(top)) {
        return false;
    }
    if (::fstatat(opened.top.get(), std::to_string(opened.uid).c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0 ||
        folder.st_ino != opened.folderInode || !S_ISDIR(folder.st_mode) || folder.st_uid != opened.uid ||
        !closedToOthers(folder)) {
        return false;
    }
    if (::fstatat(opened.folder.get(), kStoreFileName, &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        file.st_dev != opened.device || file.st_ino != opened.fileInode || !ownStoreFile(file, opened.uid) ||
        (file.st_mode & 07777) != 0644 || file.st_size >= kLogStoreFileLimit) {
        return false;
    }
    if (opened.uid == 0) prepareAgentUserFolder(opened.top.get());
    return true;
}

std::string formatStoreTime(TimePoint when) {
    const auto micros = std::chrono::floor<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0));
    const auto fraction = static_cast<int>(micros - static_cast<std::int64_t>(seconds) * 1000000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char buffer[48];
    const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    return std::string(buffer, static_cast<size_t>(n));
}

std::string formatStoreLine(const LogEntry& entry) {
    std::string line = formatStoreTime(entry.time);
    line += '\t';
    line += std::to_string(entry.pid);
    line += '\t';
    line += logLevelName(entry.level);
    line += '\t';
    line += escapeLogMessage(entry.subsystem);
    line += '\t';
    line += escapeLogMessage(entry.category);
    line += '\t';
    line += escapeLogMessage(entry.message);
    line += '\n';
    return line;
}

std::optional<TimePoint> parseStoreTime(std::string_view text) {
    // Microseconds now; lines written before that carry milliseconds and still read. Every
    // line of a read goes through here, so the date is reckoned by hand rather than by timegm.
    const bool micros = text.size() == 27;
    if (!micros && text.size() != 24) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
        text.back() != 'Z') {
        return std::nullopt;
    }
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2),
               hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2),
               fraction = digits(text, 20, micros ? 6 : 3);
    if (!year || !month || !day || !hour || !minute || !second || !fraction) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    const std::int64_t seconds =
        daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + static_cast<std::int64_t>(*second);
    const auto sub = micros ? std::chrono::microseconds(*fraction) : std::chrono::microseconds(*fraction * 1000LL);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds) + sub));
}

namespace {

// Writers stamp an entry just before appending it, so lines of one file can be out of time
// order by a scheduling delay; a read that starts near a time starts this much earlier, and the
// merge holds a line back this long for an earlier one to turn up.
constexpr std::chrono::seconds kStoreOrderSlack{10};
// The most lines the merge holds back, so that a burst cannot grow the read without bound.
constexpr size_t kMaxHeldLines = 32768;
constexpr std::int64_t kScanBlock = 64 * 1024;
constexpr std::size_t kProbeLength = 4096;
constexpr std::size_t kReadBlock = 1 << 20;
// A longer line is skipped rather than held whole.
constexpr std::size_t kMaxLineLength = 4 << 20;

void unescapeInto(std::string_view text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t slash = text.find('\\', i);
        out.append(text.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
        if (slash == std::string_view::npos) return;
        i = slash;
        if (i + 1 >= text.size()) {
            out += '\\';
            return;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'r')
            out += '\r';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            unsigned value = 0;
            std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
            out += static_cast<char>(value);
            i += 2;
        } else
            out += c;
    }
}

// The fields after the time stamp of a line whose time has been read, into `entry`.
bool parseStoreFields(std::string_view line, LogEntry& entry) {
    std::string_view fields[5];
    size_t n = 0;
    for (; n < 4; ++n) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        fields[n] = line.substr(0, tab);
        line.remove_prefix(tab + 1);
    }
    if (n != 4) return false;
    fields[4] = line;
    entry.pid = 0;
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.pid);
    entry.level = LogLevel::Default;
    for (int l = 0; l < 5; ++l) {
        if (logLevelName(static_cast<LogLevel>(l)) == fields[1]) entry.level = static_cast<LogLevel>(l);
    }
    unescapeInto(fields[2], entry.subsystem);
    unescapeInto(fields[3], entry.category);
    unescapeInto(fields[4], entry.message);
    return true;
}

// The time stamp of a line, when it has one and the line has all its fields.
std::optional<TimePoint> lineTime(std::string_view line) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    return parseStoreTime(line.substr(0, tab));
}

struct Probe {
    std::int64_t lineStart;
    TimePoint time;
};

// The first line that starts after `offset` and whose time reads, within one short read.
std::optional<Probe> probeAfter(int fd, std::int64_t offset) {
    const auto chunk = fs::readAt(fd, offset, kProbeLength);
    if (!chunk) return std::nullopt;
    std::string_view rest = *chunk;
    size_t at = rest.find('\n');
    while (at != std::string_view::npos) {
        const size_t start = at + 1;
        const size_t tab = rest.find('\t', start);
        at = rest.find('\n', start);
        if (tab == std::string_view::npos || tab > at) continue;
        if (auto time = parseStoreTime(rest.substr(start, tab - start)))
            return Probe{offset + static_cast<std::int64_t>(start), *time};
    }
    return std::nullopt;
}

// Where to start reading for entries at or after `target`: a line start before which every
// line is older, found by bisection so that a read near the present does not grow with the file.
std::int64_t startOffset(int fd, std::int64_t size, TimePoint target) {
    std::int64_t lo = 0;
    std::int64_t hi = size;
    while (hi - lo > kScanBlock) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const auto probe = probeAfter(fd, mid);
        if (probe && probe->lineStart < hi && probe->time < target)
            lo = probe->lineStart;
        else
            hi = mid;
    }
    return lo;
}

// The complete lines of one file from an offset on, a block at a time. A last line without its
// line feed is still being written and is not returned.
class LineReader {
public:
    LineReader(UniqueFd fd, std::int64_t offset, std::int64_t end) : fd_(std::move(fd)), offset_(offset), end_(end) {}

    std::optional<std::string_view> next() {
        for (;;) {
            const size_t end = buffer_.find('\n', pos_);
            if (end != std::string::npos) {
                const std::string_view line(buffer_.data() + pos_, end - pos_);
                pos_ = end + 1;
                if (skipping_) {
                    skipping_ = false;
                    continue;
                }
                return line;
            }
            if (ended_) return std::nullopt;
            buffer_.erase(0, pos_);
            pos_ = 0;
            if (buffer_.size() >= kMaxLineLength) {
                buffer_.clear();
                skipping_ = true;
            }
            const size_t had = buffer_.size();
            const auto want = static_cast<size_t>(std::clamp<std::int64_t>(end_ - offset_, 0, kReadBlock));
            buffer_.resize(had + want);
            ssize_t n = 0;
            do {
                n = want == 0 ? 0 : ::pread(fd_.get(), buffer_.data() + had, want, static_cast<off_t>(offset_));
            } while (n < 0 && errno == EINTR);
            buffer_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n <= 0) ended_ = true;
            offset_ += std::max<ssize_t>(n, 0);
        }
    }

private:
    UniqueFd fd_;
    std::int64_t offset_;
    const std::int64_t end_;
    std::string buffer_;
    size_t pos_ = 0;
    bool ended_ = false;
    bool skipping_ = false;
};

// How far a file is read: no further than it reached when the read began (what is appended
// later is the next read's), than its first hole (writers append, so only a file made sparse on
// purpose has one, and a hole of any size costs nothing to make) or than a full file and one
// line, so another user's file can neither hold a reader nor make it read more than its own
// file's worth.
std::int64_t readableEnd(int fd, const struct stat& st) {
    std::int64_t end = std::min<std::int64_t>(st.st_size, kLogStoreFileLimit + kMaxLineLength);
    if (const off_t hole = ::lseek(fd, 0, SEEK_HOLE); hole >= 0) end = std::min<std::int64_t>(end, hole);
    return end;
}

struct Source {
    uid_t uid;
    LineReader reader;
    TimePoint watermark = TimePoint::min();  // the latest time read from it so far
    bool done = false;
};

struct Held {
    TimePoint time;
    size_t source;
    std::uint64_t sequence;
    std::string line;
};

struct LaterFirst {
    bool operator()(const Held& a, const Held& b) const {
        if (a.time != b.time) return a.time > b.time;
        if (a.source != b.source) return a.source > b.source;
        return a.sequence > b.sequence;
    }
};

// Each uid's file, from its own folder only: the lines of root's services come from root's
// folder, and nobody's file can stand in for another's. A read of one of those services'
// subsystems opens root's folder alone.
std::vector<Source> openSources(const LogStoreQuery& query) {
    std::vector<Source> sources;
    const UniqueFd top = openStoreTop(false);
    if (!top) return sources;
    auto listing = fs::listDirectory(logStoreDirectory());
    if (!listing) return sources;
    std::vector<uid_t> uids;
    const bool rootOnly = query.subsystem && isRootServiceSubsystem(*query.subsystem);
    for (const auto& entry : *listing) {
        if (auto uid = folderUid(entry.name); uid && entry.isDirectory && (!rootOnly || *uid == 0))
            uids.push_back(*uid);
    }
    std::sort(uids.begin(), uids.end());
    for (const uid_t uid : uids) {
        const UniqueFd folder = openUserFolder(top.get(), uid, false);
        if (!folder) continue;
        // The file moved aside when it was full, then the one written now.
        for (const char* name : {kOlderFileName, kStoreFileName}) {
            UniqueFd fd(::openat(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid || !closedToOthers(st))
                continue;
            const std::int64_t end = readableEnd(fd.get(), st);
            const std::int64_t start = query.since ? startOffset(fd.get(), end, *query.since - kStoreOrderSlack) : 0;
            sources.push_back(Source{uid, LineReader(std::move(fd), start, end)});
        }
    }
    return sources;
}

}  // namespace

void readLogStore(const LogStoreQuery& query, const std::function<void(const LogEntry&)>& visit) {
    const std::optional<TimePoint>& since = query.since;
    std::vector<Source> sources = openSources(query);
    std::priority_queue<Held, std::vector<Held>, LaterFirst> held;
    std::uint64_t sequence = 0;
    LogEntry entry;
    const auto emit = [&] {
        const Held& first = held.top();
        entry.time = first.time;
        if (parseStoreFields(std::string_view(first.line).substr(first.line.find('\t') + 1), entry) &&
            (!query.subsystem || entry.subsystem == *query.subsystem) &&
            (sources[first.source].uid == 0 || !isRootServiceSubsystem(entry.subsystem))) {
            visit(entry);
        }
        held.pop();
    };
    for (;;) {
        // The source read least far: no line still to come from any source is earlier than its
        // latest time less the slack, so a held line up to there is next in time.
        Source* lowest = nullptr;
        size_t index = 0;
        for (size_t i = 0; i < sources.size(); ++i) {
            if (!sources[i].done && (lowest == nullptr || sources[i].watermark < lowest->watermark)) {
                lowest = &sources[i];
                index = i;
            }
        }
        if (!held.empty() &&
            (lowest == nullptr || held.size() >= kMaxHeldLines ||
             (lowest->watermark != TimePoint::min() && held.top().time + kStoreOrderSlack <= lowest->watermark))) {
            emit();
            continue;
        }
        if (lowest == nullptr) return;
        const auto line = lowest->reader.next();
        if (!line) {
            lowest->done = true;
            continue;
        }
        const auto time = lineTime(*line);
        if (!time) continue;
        lowest->watermark = std::max(lowest->watermark, *time);
        if (since && *time < *since) continue;
        held.push(Held{*time, index, sequence++, std::string(*line)});
    }
}

void readLogStore(std::optional<TimePoint> since, const std::function<void(const LogEntry&)>& visit) {
    readLogStore(LogStoreQuery{since, std::nullopt}, visit);
}

std::vector<LogEntry> readLogStore() {
    std::vector<LogEntry> entries;
    readLogStore(std::nullopt, [&](const LogEntry& entry) { entries.push_back(entry); });
    return entries;
}

std::vector<LogEntry> readLogStore(TimePoint since) {
    std::vector<LogEntry> entries;
    readLogStore(since, [&](const LogEntry& entry) { entries.push_back(entry); });
    return entries;
}

}  // namespace tervix::platform
