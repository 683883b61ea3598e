#pragma once
// The capsule's floating window: frameless, above other windows, a tool
// window that is never activated and never takes the input focus (on X11
// its WM_HINTS input field is false; on sway a no_focus rule for its title
// does it), so the dictated text still reaches
// the window that had the focus. Clicks pass through it while it ignores
// the mouse. Its frame is reported in bottom-left screen points; the one
// conversion to the toolkit's coordinates is ScreenSpace.
// Where no compositing manager blends the alpha channel, the window is
// opaque and shaped to the capsule's rounded outline instead of translucent.
#include <QCursor>
#include <QVariantAnimation>
#include <QWidget>
#include <functional>

#include "app/presenters/recording_panel_presenter.h"
#include "app/views/recording_panel_view.h"

namespace vantoril::app {

// The primary screen's height, which the conversion flips about.
ScreenSpace currentScreenSpace();

class CapsuleWindow : public QWidget, public CapsulePanel {
public:
    // translucent: whether the desktop blends the window's alpha channel.
    explicit CapsuleWindow(RecordingPanelModel& model, bool translucent = true);
    ~CapsuleWindow() override;

    ScreenRect frame() const override;
    void setOrigin(ScreenPoint origin) override;
    void animateOrigin(ScreenPoint origin, std::function<void()> done) override;
    void orderFront() override;
    void orderOut() override;
    bool isVisible() const override { return QWidget::isVisible(); }
    void setIgnoresMouseEvents(bool ignores) override;
    void setLevelReader(LevelReader reader) override { view_->setReadRMS(std::move(reader)); }
    void invalidateCursorRects() override { view_->refreshCursor(view_->mapFromGlobal(QCursor::pos()).toPointF()); }

    bool ignoresMouseEvents() const { return ignoresMouse_; }
    bool isTranslucent() const { return translucent_; }
    bool isGliding() const { return glide_.state() == QAbstractAnimation::Running; }
    RecordingPanelView* view() const { return view_; }
    // Local pointer events go here first; a true answer swallows them.
    void setPointerSink(CapsulePointerSink* sink) { sink_ = sink; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Follows the capsule's outline with the window's shape (opaque look).
    void reshape();

    RecordingPanelModel& model_;
    RecordingPanelModel::Token token_ = 0;
    bool translucent_;
    RecordingPanelView* view_;
    CapsulePointerSink* sink_ = nullptr;
    bool ignoresMouse_ = false;
    // One glide, owned and reused: a new drop stops the running one.
    QVariantAnimation glide_;
    std::function<void()> glideDone_;
};

}  // namespace vantoril::app
