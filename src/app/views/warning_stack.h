#pragma once
// Warnings that stay on screen until the user dismisses them (a damaged
// settings or history file set aside): one row each, a warning sign in the
// warning colour, the wrapped text and a Dismiss button. Unlike the passing
// notice, a new warning never replaces another one.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vantoril::app {

class WarningStack : public QWidget {
public:
    explicit WarningStack(QWidget* parent = nullptr);

    // Shows one row per text; hidden without any.
    void setWarnings(const std::vector<std::string>& texts);
    // Called with the row's index when the user dismisses it.
    std::function<void(std::size_t)> onDismiss;

    const std::vector<QLabel*>& texts() const { return texts_; }
    const std::vector<QPushButton*>& dismissButtons() const { return dismissButtons_; }

private:
    std::vector<QWidget*> rows_;
    std::vector<QLabel*> texts_;
    std::vector<QPushButton*> dismissButtons_;
};

}  // namespace vantoril::app
