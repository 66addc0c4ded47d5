#include "Platform/Browser/Browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <utility>

#include "Platform/FileSystem/FileSystem.h"
#include "Platform/Host/Host.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/XmlText.h"
#include "Platform/Tools/ChildEnvironment.h"
#include "Platform/Url/Url.h"
#include "Platform/UrlScheme/UrlForwarding.h"

namespace tervix::platform::browser {
namespace {

std::mutex recorderMutex;
RecordingBrowser* recorder = nullptr;

void spawnOpener(const std::string& argument) {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // A session of its own, so the browser outlives us and never reads our terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string copy = argument;
    char* argv[] = {program.data(), copy.data(), nullptr};
    pid_t pid = 0;
    const tools::ChildEnvironmentBlock environment;
    const int failed = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environment.get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return;
    // Reaped off the caller's thread: xdg-open may wait for the browser it starts.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

// Sends the browser on at once; the link is for a browser that does not follow the refresh.
std::string redirectPage(std::string_view url) {
    const std::string target = text::xmlEscaped(url);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0; url=" +
           target + "\">\n<title>Tervix</title></head>\n<body><p><a href=\"" + target +
           "\">Continue</a></p></body></html>\n";
}

}  // namespace

// Starts xdg-open on `argument`, or records it and the address it leads to while a recorder lives.
struct Launcher {
    static void launch(const std::string& argument, std::string_view address) {
        {
            const std::lock_guard lock(recorderMutex);
            if (recorder != nullptr) {
                const std::lock_guard inner(recorder->mutex_);
                recorder->arguments_.push_back(argument);
                recorder->urls_.emplace_back(address);
                return;
            }
        }
        spawnOpener(argument);
    }
};

void open(const std::string& url) {
    Launcher::launch(url, url);
}

RedirectPage::RedirectPage(UniqueFd folder, std::string name, std::string path)
    : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {}

RedirectPage& RedirectPage::operator=(RedirectPage&& other) noexcept {
    if (this != &other) {
        remove();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
    }
    return *this;
}

RedirectPage::~RedirectPage() {
    remove();
}

void RedirectPage::remove() {
    // Through the folder checked at creation, whatever has happened to its path since.
    if (folder_) (void)::unlinkat(folder_.get(), name_.c_str(), 0);
    folder_.reset();
}

std::optional<RedirectPage> RedirectPage::create(std::string_view url, std::string& error) {
    // Web addresses only: the page must never send the browser to a local file or a script.
    if (!url::isValid(url)) {
        error = "not an http(s) address";
        return std::nullopt;
    }
    // The runtime folder is this user's own and closed to everyone else, so the page, and the
    // address in it, stays private.
    UniqueFd folder = urlscheme::openRuntimeFolder(error);
    if (!folder) return std::nullopt;
    const std::string name = "page-" + host::randomUUID() + ".html";
    if (!fs::createFileAt(folder.get(), name, redirectPage(url), 0600)) {
        error = "cannot write the page in " + urlscheme::runtimeFolderPath();
        return std::nullopt;
    }
    return RedirectPage(std::move(folder), name, paths::join(urlscheme::runtimeFolderPath(), name));
}

std::optional<RedirectPage> openPrivately(std::string_view url, std::string& error) {
    auto page = RedirectPage::create(url, error);
    if (page) Launcher::launch(page->path(), url);
    return page;
}

RecordingBrowser::RecordingBrowser() {
    const std::lock_guard lock(recorderMutex);
    recorder = this;
}

RecordingBrowser::~RecordingBrowser() {
    const std::lock_guard lock(recorderMutex);
    recorder = nullptr;
}

std::vector<std::string> RecordingBrowser::urls() const {
    const std::lock_guard lock(mutex_);
    return urls_;
}

std::vector<std::string> RecordingBrowser::arguments() const {
    const std::lock_guard lock(mutex_);
    return arguments_;
}

}  // namespace tervix::platform::browser
