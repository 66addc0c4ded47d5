#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tervix::platform {

enum class AlertStyle { informational, warning };

// What an alert shows: a message, a smaller informative text and its buttons, the first of which
// is the default. An alert without buttons shows one "OK".
struct Alert {
    AlertStyle style = AlertStyle::informational;
    std::string messageText{};
    std::string informativeText{};
    std::vector<std::string> buttons{};
    // A one-line text field of kTextFieldWidth by kTextFieldHeight below the texts, with this
    // placeholder, when set.
    std::optional<std::string> textFieldPlaceholder{};

    static constexpr int kTextFieldWidth = 260;
    static constexpr int kTextFieldHeight = 24;
};

// How an alert was answered.
struct AlertResponse {
    // Index of the button pressed (0 = the first), or -1 when the alert was closed otherwise.
    int button = -1;
    // The text field's content, when the alert had one.
    std::string text{};

    [[nodiscard]] bool firstButton() const { return button == 0; }
};

// Alerts behind an interface, so that what shows them can be driven by tests without a person
// (and without blocking). Called on the main thread only.
class Alerts {
public:
    virtual ~Alerts() = default;

    // Application-modal: returns once the alert is answered.
    virtual AlertResponse runModal(const Alert& alert) = 0;
    // A sheet on `window`, modal to that window only: returns at once, and `completion` runs on
    // the main thread with the answer.
    virtual void beginSheet(QWidget& window, const Alert& alert, std::function<void(AlertResponse)> completion) = 0;

    // The alerts of the desktop, as dialogs. A modal alert belongs to the window `owner` gives
    // (asked at each alert), so it opens over the application's window even when no window of
    // ours is active; without one, to the active window.
    [[nodiscard]] static std::unique_ptr<Alerts> system(std::function<QWidget*()> owner = {});
};

}  // namespace tervix::platform
