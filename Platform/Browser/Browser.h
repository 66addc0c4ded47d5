#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

// Hands web addresses to the user's default browser.
namespace tervix::platform::browser {

// Opens `url` with xdg-open in a session of its own and does not wait; whether a browser came
// up is not reported. The address is xdg-open's argument, which every local user can read in
// /proc: an address that carries a secret goes through openPrivately instead.
void open(const std::string& url);

// A page that only this user can read (mode 0600, in this user's private runtime folder) and
// that sends the browser on to an http(s) address. Removed with the object.
class RedirectPage {
public:
    // None, with the reason in `error`, for an address that is not http(s) or when the
    // private folder cannot be had.
    [[nodiscard]] static std::optional<RedirectPage> create(std::string_view url, std::string& error);

    RedirectPage(RedirectPage&& other) noexcept = default;
    RedirectPage& operator=(RedirectPage&& other) noexcept;
    ~RedirectPage();
    RedirectPage(const RedirectPage&) = delete;
    RedirectPage& operator=(const RedirectPage&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }

private:
    RedirectPage(UniqueFd folder, std::string name, std::string path);
    void remove();

    UniqueFd folder_;
    std::string name_;
    std::string path_;
};

// Opens `url` as open() does, but through a RedirectPage, so that xdg-open (and the browser it
// starts) is given only the page's path and the address stays out of every process's
// arguments. The caller keeps the page until the browser has surely read it, and removes it by
// dropping it.
[[nodiscard]] std::optional<RedirectPage> openPrivately(std::string_view url, std::string& error);

struct Launcher;

// While one lives, the openers record here instead of starting a browser (tests).
class RecordingBrowser {
public:
    RecordingBrowser();
    ~RecordingBrowser();
    RecordingBrowser(const RecordingBrowser&) = delete;
    RecordingBrowser& operator=(const RecordingBrowser&) = delete;

    // The address each open leads to, for openPrivately the one behind the page.
    [[nodiscard]] std::vector<std::string> urls() const;
    // What xdg-open would have been given each time: the address, or the page's path.
    [[nodiscard]] std::vector<std::string> arguments() const;

private:
    friend struct Launcher;
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::string> arguments_;
};

}  // namespace tervix::platform::browser
