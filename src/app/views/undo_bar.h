#pragma once
// The line that offers to take back a removal while the offer lasts: what
// was removed, Undo and Dismiss (which ends the offer). Its parts are named
// for tests: `<prefix>.title`, `<prefix>.undo` and `<prefix>.dismiss`.

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>

namespace vantoril::app {

class UndoBar : public QWidget {
public:
    UndoBar(const QString& prefix, const QString& undoTooltip, QWidget* parent = nullptr);

    // Shows the text while `offered`, hides the bar otherwise.
    void setOffer(bool offered, const QString& text);

    std::function<void()> onUndo;
    std::function<void()> onDismiss;

    QLabel* title() const { return title_; }
    QPushButton* undoButton() const { return undo_; }
    QPushButton* dismissButton() const { return dismiss_; }

private:
    QLabel* title_;
    QPushButton* undo_;
    QPushButton* dismiss_;
};

}  // namespace vantoril::app
