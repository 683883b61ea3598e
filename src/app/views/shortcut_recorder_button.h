#pragma once
// The control that records the global shortcut: a button showing the
// shortcut (click to listen for the next key-down in this application), a
// link-style "Reset", and a caption with the message or the Escape hint.
// All decisions are the presenter's; the widget draws and forwards.
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "app/presenters/shortcut_recorder_presenter.h"

namespace vantoril::app {

class ShortcutRecorderButton : public QWidget {
public:
    // `store` outlives the control.
    explicit ShortcutRecorderButton(ShortcutRecordingStore& store, QWidget* parent = nullptr);
    ~ShortcutRecorderButton() override;

    // Accent colour of the validation message.
    void setAccentColor(const QColor& color);

    QPushButton* mainButton() const { return main_; }
    QPushButton* resetButton() const { return reset_; }
    QLabel* caption() const { return caption_; }
    const ShortcutRecorderPresenter& presenter() const { return presenter_; }

    // Redraws from the store, e.g. after the shortcut changed elsewhere.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void listen(bool on);

    ShortcutRecorderPresenter presenter_;
    QPushButton* main_;
    QPushButton* reset_;
    QLabel* caption_;
    QColor accent_;
    bool listening_ = false;
};

}  // namespace vantoril::app
