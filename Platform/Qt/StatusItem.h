#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSystemTrayIcon;

namespace tervix::platform {

// The application's icon in the desktop's tray: an image, a tool tip and one action on
// activation. It has no menu.
class StatusItem {
public:
    static constexpr int kIconSize = 18;

    // The item in this desktop's tray, shown; nothing (with a log line) where there is no tray.
    [[nodiscard]] static std::unique_ptr<StatusItem> system();

    StatusItem();
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The PNG at `path` drawn into an 18 by 18 image; false when it does not load.
    bool setImage(const std::string& path);
    // A symbol of the desktop's icon theme, or a drawn shield when the theme has none.
    void setSymbol(std::string_view name, std::string_view accessibilityDescription);
    void setToolTip(std::string_view text);
    void setAction(std::function<void()> action);

    [[nodiscard]] QSystemTrayIcon& icon() { return *icon_; }

private:
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::function<void()> action_;
};

}  // namespace tervix::platform
