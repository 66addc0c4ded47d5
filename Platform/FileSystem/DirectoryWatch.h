#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tervix::platform {
class DispatchQueue;
}  // namespace tervix::platform

namespace tervix::platform::fs {

// Watches one folder's entries: names created, deleted, moved in or out, a file in it closed
// after writing (a copy made in place is read only once whole), and the folder itself deleted
// or moved. Changes inside subfolders are not seen. `onChange` runs on `queue`; events that
// arrive while a call is still waiting to start fold into it, and a call always starts after
// the last event, so the final state is never missed.
//
// With `Changes::entries` a file written in place is not a change: only its folder's entries
// are, as for watchers that expect files to be replaced whole. A lost-events overflow of the
// kernel's queue counts as a change either way.
class DirectoryWatch {
public:
    enum class Changes { entriesAndWrites, entries };

    // Nothing when the folder cannot be opened for watching.
    [[nodiscard]] static std::unique_ptr<DirectoryWatch> open(const std::string& folder,
                                                              std::shared_ptr<DispatchQueue> queue,
                                                              std::function<void()> onChange,
                                                              Changes changes = Changes::entriesAndWrites);
    // Stops the watch; a call already queued does nothing once the watch is gone.
    ~DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;

    struct State;

private:
    explicit DirectoryWatch(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace tervix::platform::fs
