#pragma once
// The capsule presenter's desktop on Qt: the screens in bottom-left points
// (converted once, by ScreenSpace), the pointer, the capsule's window, the
// snap slots shown while dragging, the drag cursor, and pointer tracking.
// Pointer moves over other applications cannot be observed on X11 without
// grabbing, so the pointer is polled while the capsule is shown; events on
// the capsule's own window arrive as they happen. On Wayland the window is
// fitted to the capsule (see CapsuleWindow), the pointer is known only while
// it is over the capsule or holds the button pressed there, and the capsule
// is dragged only where the compositor lets the application place the
// window (sway), without slots: they would be windows the compositor places
// where it likes.
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "app/presenters/recording_panel_presenter.h"
#include "app/views/capsule_window.h"

namespace vantoril::app {

// A screen's identifier: its serial number when the screen reports one,
// else its output name, ":", its width, "x", its height.
std::string quickAccessDisplayID(const class QScreen& screen);

class QtCapsuleDesktop : public CapsuleDesktop {
public:
    // fitted: the capsule's window covers only the capsule; absent: so on
    // Wayland.
    explicit QtCapsuleDesktop(std::optional<bool> fitted = std::nullopt);
    ~QtCapsuleDesktop() override;

    std::vector<QuickAccessScreen> screens() const override;
    std::optional<std::size_t> mainScreen() const override;
    ScreenPoint mouseLocation() const override;
    std::unique_ptr<CapsulePanel> makePanel(RecordingPanelModel& model, LevelReader reader) override;
    void showSnapIndicators(const std::vector<QuickAccessSnapTarget>& targets,
                            QuickAccessSnapOverlayModel& model) override;
    void hideSnapIndicators(bool animated) override;
    void setCursor(CapsuleCursor cursor) override;
    void startPointerTracking(CapsulePointerSink& sink) override;
    void stopPointerTracking() override;
    bool canDragCapsule() const override { return !fitted_ || (placer_.place && placer_.locate); }
    // Where the compositor places windows itself (sway), how the fitted
    // window is put where the capsule stands.
    void setWindowPlacer(CapsuleWindowPlacer placer);

    CapsuleWindow* window() const { return window_; }
    std::size_t snapIndicatorCount() const { return indicators_.size(); }

private:
    void poll();

    bool fitted_;
    CapsuleWindowPlacer placer_;
    QPointer<CapsuleWindow> window_;
    CapsulePointerSink* sink_ = nullptr;
    QTimer poller_;
    QPoint lastPointer_;
    std::vector<QPointer<QWidget>> indicators_;
    QuickAccessSnapOverlayModel* overlay_ = nullptr;
    bool overrideCursor_ = false;
};

}  // namespace vantoril::app
