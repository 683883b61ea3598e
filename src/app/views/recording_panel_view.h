#pragma once
// The capsule's canvas: a transparent 240 x 160 widget that draws the
// capsule in its current look (idle bar, hover controls, active pill with
// the live level waveform, failure mark, drag slab) and the tooltip, from
// the RecordingPanelModel it observes. Its only writes to the model are the
// hovered control and the selected mode; every action goes through the
// model's callbacks. Without translucency it paints an opaque look (no
// shadows, colours laid over the window colour) for a window shaped to
// outline().
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/presenters/capsule_presentation.h"
#include "app/presenters/recording_panel_model.h"
#include "app/views/live_level_waveform_view.h"

namespace vantoril::app {

// Where the tooltip and its texts stand in the canvas. The title and the
// shortcut or mode badge share one line when that fits the canvas; else the
// badge wraps onto a second line, and only a text wider than the canvas on
// its own line is elided.
struct CapsuleTooltipLayout {
    QRectF box;
    QString title;
    QRectF titleRect;
    std::optional<QString> badge;
    QRectF badgeRect;  // the badge's rounded back; its text is centred in it
};

class RecordingPanelView : public QWidget {
public:
    RecordingPanelView(RecordingPanelModel& model, QWidget* parent = nullptr, bool translucent = true);
    ~RecordingPanelView() override;

    void setReadRMS(std::function<float()> read) { waveform_->setReadRMS(std::move(read)); }
    void setReduceMotion(bool reduce) { reduceMotion_ = reduce; }

    LiveLevelWaveformView* waveform() const { return waveform_; }
    // The mode menu while it is open.
    QMenu* modeMenu() const { return modeMenu_; }
    // Where a hover control sits in the canvas (top-left origin).
    QRectF controlRect(QuickAccessControl control) const;
    QRectF capsuleRect() const;
    // The canvas area the current look paints: the capsule's rounded outline
    // and the tooltip's.
    QRegion outline() const;
    // The tooltip's rectangle and texts when one shows.
    std::optional<QRectF> tooltipRect() const;
    std::optional<CapsuleTooltipLayout> tooltipLayout() const;
    // Opens the mode menu as a click on the mode control does.
    void openModeMenu();
    // The pointing hand over the capsule (the closed hand while dragged),
    // the arrow elsewhere; pos in canvas coordinates.
    void refreshCursor(QPointF pos);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    // The capsule's surface (shadow rings, fill, hairline) as drawn for one
    // look; drawn once into surface_ and copied from there on each paint
    // while it holds, so the waveform's frames repaint only a copy of the
    // pixels under the bars.
    struct SurfaceKey {
        QRectF capsule;
        double cornerRadius = 0;
        CapsuleSurfaceStyle style;
        QSize size;
        qreal pixelRatio = 0;
        bool operator==(const SurfaceKey&) const = default;
    };
    void drawSurface(QPainter& painter, const SurfaceKey& key, const QColor& fill) const;

    void modelChanged();
    // The control the canvas point lies on in the current look.
    std::optional<QuickAccessControl> controlAt(QPointF point) const;
    bool darkAppearance() const;

    RecordingPanelModel& model_;
    RecordingPanelModel::Token token_;
    LiveLevelWaveformView* waveform_;
    QPointer<QMenu> modeMenu_;
    bool reduceMotion_ = false;
    bool translucent_;
    std::optional<SurfaceKey> surfaceKey_;
    QPixmap surface_;
};

QColor toQColor(const RgbaColor& colour);
// colour laid over base, as the eye sees a translucent colour on it; opaque.
QColor flattenedOver(const QColor& colour, const QColor& base);
// The pixels a rounded rectangle covers, for a window's shape.
QRegion roundedRegion(const QRectF& rect, double radius);

}  // namespace vantoril::app
