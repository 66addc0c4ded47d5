#pragma once

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>
#include <string>
#include <vector>

#include "App/Tabs/Captures/CapturesLoader.h"
#include "App/Tabs/Kit/ChangeSignal.h"

namespace tervix::app {

[[nodiscard]] QColor toQColor(CaptureColour colour);

// A small rounded badge: its text in one colour on another.
class CaptureBadge : public QLabel {
public:
    // The widest text a badge shows; a longer one ends in an ellipsis.
    static constexpr int kBadgeTextWidth = 80;
    CaptureBadge(const std::string& text, CaptureColour foreground, CaptureColour background);
    [[nodiscard]] CaptureColour foreground() const { return foreground_; }
    [[nodiscard]] CaptureColour background() const { return background_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CaptureColour foreground_;
    CaptureColour background_;
};

// The Captures tab over its loader: header with "Refresh", the status banner and the rows,
// redrawn whenever the loader publishes.
class CapturesTabView : public QWidget {
public:
    struct Banner {
        std::string text;
        CaptureColour colour = CaptureColour::dim;
        bool operator==(const Banner&) const = default;
    };
    [[nodiscard]] static Banner statusBanner(const CapturesLoader::Status& status);
    [[nodiscard]] static QWidget* captureRowView(const CaptureRow& row);

    explicit CapturesTabView(CapturesLoader& loader, QWidget* parent = nullptr);

    [[nodiscard]] QLabel* banner() const { return banner_; }
    [[nodiscard]] QWidget* refreshButton() const { return refresh_; }

    [[nodiscard]] QScrollArea* list() const { return scroll_; }
    // How often the rows were built anew: only when what they show changed.
    [[nodiscard]] int rowBuilds() const { return rowBuilds_; }

private:
    void refresh();
    void showRows();

    CapturesLoader& loader_;
    QLabel* banner_ = nullptr;
    QWidget* refresh_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QWidget* list_ = nullptr;
    QWidget* space_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    std::vector<CaptureRow> shown_;
    int rowBuilds_ = 0;
    ChangeSignal::Token subscription_;
};

}  // namespace tervix::app
