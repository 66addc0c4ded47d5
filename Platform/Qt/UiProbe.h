#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"

class QSocketNotifier;
class QWidget;

// Lets a test read what the window shows and act on it, where a desktop would offer its
// accessibility interface. Off unless TERVIX_UI_PROBE names a Unix socket path; then that
// socket (mode 0600, this user's processes only) is served on the Qt main thread.
//
// One JSON reply line per request line; every reply has "ok", and "error" when ok is false:
//   ping            {"ok":true}: how long the answer takes is how long the main thread was busy
//   tabs            {"ok":true,"tabs":[titles in order],"selected":title}
//   select TITLE    {"ok":true,"selected":title}, through the window's own tab selection
//   texts           {"ok":true,"texts":[{"kind","text","x","y","width","height","enabled"}]}
//                   the shown panel's visible labels, buttons, fields and choices in reading
//                   order, geometry in panel coordinates
//   click TEXT      {"ok":true}: clicks the one visible enabled button titled exactly TEXT;
//                   a click that opens a dialog is answered once the dialog ends (another
//                   connection presses its buttons), and this connection's later requests wait
//   key Return      {"ok":true}: a press and release of Return delivered to the window
//   grab PATH       {"ok":true}: the window saved as PNG at the absolute PATH
//   visible         {"ok":true,"visible":bool}: whether the window is shown
//   close           {"ok":true}: the window closed, as its title bar's close button does
namespace tervix::platform::qt {

inline constexpr std::string_view kUiProbeVariable = "TERVIX_UI_PROBE";

class UiProbe {
public:
    // What the probe looks at, asked afresh at each request: any of them may be null or empty
    // until the window is built.
    struct Target {
        std::function<QWidget*()> window;
        std::function<QWidget*()> shownPanel;
        std::function<std::vector<std::string>()> tabTitles;
        std::function<int()> selectedTab;
        std::function<void(int)> selectTab;
    };

    // Serving the path that TERVIX_UI_PROBE names; nothing when it is unset, and nothing with a
    // log line when the socket cannot be made.
    [[nodiscard]] static std::unique_ptr<UiProbe> fromEnvironment(Target target);
    // Serving `path`; nothing, with `error` saying why, when the socket cannot be made there.
    [[nodiscard]] static std::unique_ptr<UiProbe> listen(const std::string& path, Target target, std::string& error);

    ~UiProbe();
    UiProbe(const UiProbe&) = delete;
    UiProbe& operator=(const UiProbe&) = delete;

    // The reply line (without its line feed) to one request line.
    [[nodiscard]] std::string answer(std::string_view request);

private:
    struct Client;
    UiProbe(std::string path, UniqueFd socket, Target target);

    void acceptClients();
    void readFrom(int fd);
    void writeTo(int fd);
    void drop(int fd);

    std::string path_;
    UniqueFd socket_;
    ino_t inode_ = 0;
    Target target_;
    std::unique_ptr<QSocketNotifier> acceptor_;
    std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace tervix::platform::qt
