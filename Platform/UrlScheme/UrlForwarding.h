#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/FileSystem/UniqueFd.h"

// One running window application per user: it listens on a Unix socket in the user's runtime
// folder, and a second start hands its URL over there, or asks it to come forward, instead of
// opening a window of its own.
//
// Framing: the client sends the URL and one line feed, then ends its side; the listener answers
// "ok\n" once it has taken the URL. One URL per connection. An empty line (a start without a
// URL) asks the instance only to come forward.
namespace tervix::platform::urlscheme {

inline constexpr std::size_t kMaxUrlLength = 8192;
inline constexpr std::string_view kSocketName = "url.sock";

// The folder that holds the socket: "tervix-setup" in $XDG_RUNTIME_DIR when that is an absolute
// path, else ".tervix-setup" in the home folder.
[[nodiscard]] std::string runtimeFolderPath();

// The runtime folder, opened (and made, mode 0700, when missing) only when it is a real folder,
// not a symbolic link, owned by this user and closed to everyone else. `error` says why not.
[[nodiscard]] UniqueFd openRuntimeFolder(std::string& error);

enum class ListenStatus { listening, otherInstance, failed };

class UrlListener {
public:
    // Runs on the main queue, once per URL received, in arrival order; with an empty URL for a
    // start that only asks the instance to come forward.
    using Handler = std::function<void(std::string url)>;

    struct Started;
    // Starts listening; a live socket of another instance gives otherInstance and no listener, a
    // socket left by a dead one is replaced.
    [[nodiscard]] static Started start(Handler handler);

    // State is private to the implementation: only start() makes one.
    struct State;
    explicit UrlListener(std::unique_ptr<State> state);
    ~UrlListener();
    UrlListener(const UrlListener&) = delete;
    UrlListener& operator=(const UrlListener&) = delete;

private:
    std::unique_ptr<State> state_;
};

struct UrlListener::Started {
    ListenStatus status = ListenStatus::failed;
    std::unique_ptr<UrlListener> listener;  // set when listening
    std::string error;                      // why not, for a log line
};

enum class ForwardResult {
    delivered,   // the running instance took the URL
    noInstance,  // nothing listens: the caller starts the window application itself
    refused,     // an instance answered but did not take it, or the URL or folder is unfit
};

// Hands `url` to the running instance; waits a few seconds at most.
[[nodiscard]] ForwardResult forwardUrl(std::string_view url);
// Asks the running instance to come forward, on the same terms.
[[nodiscard]] ForwardResult forwardActivation();

// Whether `url` is one that the listener takes: 1 to kMaxUrlLength bytes, no control character.
[[nodiscard]] bool isForwardableUrl(std::string_view url);

}  // namespace tervix::platform::urlscheme
