/*
 * Draws the recording state held by the presenter and feeds it clicks and key presses. Every
 * change ends in refresh(), which updates the texts and then switches the application-wide event
 * filter to match whether the session is recording. The filter turns key events into stored
 * shortcut keys and lets the presenter decide whether to swallow them.
 */
#include "app/views/shortcut_recorder_button.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app/views/qt_key_event.h"
#include "app/views/x11_desktop.h"

namespace vantoril::app {

ShortcutRecorderButton::ShortcutRecorderButton(ShortcutRecordingStore& store, QWidget* parent)
    : QWidget(parent),
      presenter_(store),
      main_(new QPushButton(this)),
      reset_(new QPushButton(QString::fromUtf8(ShortcutRecorderPresenter::kResetTitle.data(),
                                               ShortcutRecorderPresenter::kResetTitle.size()),
                             this)),
      caption_(new QLabel(this)),
      accent_(palette().color(QPalette::Highlight)) {
    reset_->setFlat(true);
    reset_->setCursor(Qt::PointingHandCursor);
    QFont small = caption_->font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    caption_->setFont(small);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addWidget(main_, 0, Qt::AlignVCenter);
    buttons->addWidget(reset_, 0, Qt::AlignVCenter);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    rows->addLayout(buttons);
    rows->addWidget(caption_, 0, Qt::AlignRight);
    // Works only after addLayout(), because the box looks for the row among its own items.
    rows->setAlignment(buttons, Qt::AlignRight);

    // Each action may change the store's shortcut after the session changed,
    // so the control redraws once the action is done.
    connect(main_, &QPushButton::clicked, this, [this] {
        presenter_.clickMainButton();
        refresh();
    });
    connect(reset_, &QPushButton::clicked, this, [this] {
        presenter_.clickReset();
        refresh();
    });
    presenter_.session().setChangeHandler([this] { refresh(); });
    refresh();
}

ShortcutRecorderButton::~ShortcutRecorderButton() {
    // The handler captures this widget, so it is removed before teardown goes any further.
    presenter_.session().setChangeHandler({});
    listen(false);
}

void ShortcutRecorderButton::setAccentColor(const QColor& color) {
    accent_ = color;
    refresh();
}

void ShortcutRecorderButton::refresh() {
    main_->setText(QString::fromStdString(presenter_.mainButtonTitle()));
    auto caption = presenter_.caption();
    caption_->setVisible(caption.has_value());
    if (caption) {
        caption_->setText(QString::fromStdString(caption->text));
        QPalette colours = caption_->palette();
        colours.setColor(QPalette::WindowText, caption->style == ShortcutRecorderCaption::Style::accent
                                                   ? accent_
                                                   : palette().color(QPalette::PlaceholderText));
        caption_->setPalette(colours);
    }
    // The filter follows the session here, so a change that ends recording has to reach refresh()
    // or keys go on being caught.
    listen(presenter_.session().isRecording());
}

// Does nothing if the state already matches, so refresh() can call it freely, or if the
// application object is already gone.
void ShortcutRecorderButton::listen(bool on) {
    // While listening, every key-down delivered to this application comes
    // here first, whichever widget has the focus.
    if (on == listening_ || !qApp) return;
    listening_ = on;
    if (on) {
        qApp->installEventFilter(this);
    } else {
        qApp->removeEventFilter(this);
    }
}

bool ShortcutRecorderButton::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application also sees the native window object, which gets a key before the
    // focused widget does; skipping non-widgets avoids handling that press twice.
    if (!listening_ || !watched->isWidgetType()) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::ShortcutOverride) {
        // Claim the key so that it arrives as a key press, not as a shortcut.
        if (shortcutKeyEvent(*static_cast<QKeyEvent*>(event), currentKeyboardMap())) event->accept();
        return false;
    }
    if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
    auto key = shortcutKeyEvent(*static_cast<QKeyEvent*>(event), currentKeyboardMap());
    if (!key) return false;  // a modifier alone, or a key without a stored code
    bool taken = presenter_.keyDown(*key);
    // This may remove the filter while it is running, which Qt allows. The result is kept in
    // taken: true stops the key here, false lets it reach the focused widget.
    refresh();
    return taken;
}

void ShortcutRecorderButton::hideEvent(QHideEvent* event) {
    // A spontaneous hide comes from the window system, such as minimising the window, and is not
    // reported; one made by the program, such as switching panes, is.
    if (!event->spontaneous()) presenter_.disappear();
    QWidget::hideEvent(event);
}

}  // namespace vantoril::app
