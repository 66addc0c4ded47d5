#pragma once

#include <QComboBox>
#include <string>

namespace tervix::app {

// A pop-up list of titled items, each carrying an object (a text) it stands for, with
// separators between groups; the first item is selected until something else is. A chosen title
// too long for the button is shown cut with an ellipsis, whole in the tool tip.
class PopUpButton : public QComboBox {
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    void addItem(const std::string& title, const std::string& representedObject);
    void addSeparator();
    // The object of item `index`; empty for separators and out-of-range indexes.
    [[nodiscard]] std::string representedObject(int index) const;
    [[nodiscard]] bool isSeparator(int index) const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace tervix::app
