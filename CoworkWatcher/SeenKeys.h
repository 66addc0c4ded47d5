#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "Platform/Json/Json.h"

namespace tervix::coworkwatcher {

// The de-duplication keys of one transcript for the length of a pass: the cursor entry's
// `seen_keys`, oldest first, with an index beside them, so a line looks its keys up without
// copying the list. Written back into the entry whenever the cursor is saved.
//
// A transcript written anew is read again from its start, and every key it held is then ahead
// of that re-read (`seen_keys_ahead`, in the order they were added) until the re-read meets it
// again. Only keys the reading has passed are ever cut, so a re-read cannot push out the keys of
// lines it has yet to reach, however many lines of the start it has to send again.
class SeenKeys {
public:
    // Once more than kMaxKeys have been passed, only the newest kKeepKeys of them stay: they are
    // the ones a retried line, a restart or a rewritten transcript can meet again, and the cursor
    // file stays bounded. Keys still ahead of a re-read (at most kMaxKeys) come on top.
    static constexpr std::size_t kMaxKeys = 10000;
    static constexpr std::size_t kKeepKeys = 5000;

    // The entry's `seen_keys` and `seen_keys_ahead`, each when it is an array of strings.
    explicit SeenKeys(const platform::json::Value& fileState);

    // Whether the key's event was reported. A key ahead of a re-read counts as passed from here.
    [[nodiscard]] bool seen(const std::string& key);
    void add(std::string key);
    void prune();
    // The transcript is read again from its start: every key is ahead of the reading.
    void rereadFromStart();
    // A re-read reached the file's end: the keys it never met (of lines the rewrite took out, or
    // has yet to write back) count as passed, the newest.
    void endReread();
    [[nodiscard]] std::size_t size() const { return index_.size(); }
    void store(platform::json::Value& fileState) const;

private:
    // Moves the keys at the front of ahead_ that the re-read has met onto passed_.
    void advance();
    // Moves every key still ahead onto passed_, as the newest.
    void passAhead();
    // Drops the oldest passed keys until `count` are left.
    void cutTo(std::size_t count);

    std::deque<std::string> passed_;
    std::deque<std::string> ahead_;
    // Every key, and whether it is still ahead of the re-read unmet.
    std::unordered_map<std::string, bool> index_;
};

}  // namespace tervix::coworkwatcher
