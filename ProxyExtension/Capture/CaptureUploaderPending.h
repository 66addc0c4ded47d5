#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace tervix {

// The records waiting for upload, each already serialised, in two lists. While no
// configuration exists records pile up, each with bodies of up to a few MiB, so both lists
// together are bounded: the oldest records, of either kind, give way to new ones.
class CaptureUploaderPending {
public:
    enum class Kind { Capture, Flow };

    CaptureUploaderPending(size_t maxRecords, size_t maxBytes) : maxRecords_(maxRecords), maxBytes_(maxBytes) {}

    // Adds one record; returns how many older records were dropped to make room.
    size_t add(Kind kind, std::string record);

    // Takes every record of one kind, oldest first; that list becomes empty.
    [[nodiscard]] std::vector<std::string> take(Kind kind);

    [[nodiscard]] size_t count() const { return captures_.size() + flows_.size(); }
    [[nodiscard]] size_t count(Kind kind) const { return list(kind).size(); }
    [[nodiscard]] size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::uint64_t arrival;
        std::string record;
    };
    [[nodiscard]] std::deque<Entry>& list(Kind kind) { return kind == Kind::Capture ? captures_ : flows_; }
    [[nodiscard]] const std::deque<Entry>& list(Kind kind) const { return kind == Kind::Capture ? captures_ : flows_; }
    void dropOldest();

    const size_t maxRecords_;
    const size_t maxBytes_;
    std::deque<Entry> captures_;
    std::deque<Entry> flows_;
    size_t bytes_ = 0;
    std::uint64_t arrivals_ = 0;
};

}  // namespace tervix
