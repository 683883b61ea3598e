/*
 * Builds four stacked rows once in the constructor and refills them from a CaptureHeaderTexts at
 * each display call. The level reader arrives separately through setReadRMS and goes straight to
 * the waveform, so new texts leave it in place.
 */
#include "app/views/capture_header_view.h"

#include <QVBoxLayout>

#include "app/views/live_level_waveform_view.h"
#include "app/views/page_labels.h"
#include "app/views/shell_colors.h"

namespace vantoril::app {

CaptureHeaderView::CaptureHeaderView(QWidget* parent) : QWidget(parent) {
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(0, 6, 0, 0);
    rows->setSpacing(14);
    title_ = new QLabel(this);
    title_->setFont(toQFont(AppFont::display, title_->font()));
    title_->setWordWrap(true);
    waveform_ = new LiveLevelWaveformView(this);
    waveform_->setBarCount(CaptureHeaderTexts::kBarCount);
    waveform_->setSpacing(CaptureHeaderTexts::kBarSpacing);
    waveform_->setMaxBarWidth(CaptureHeaderTexts::kMaxBarWidth);
    waveform_->setFixedHeight(CaptureHeaderTexts::kWaveformHeight);
    waveform_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    partial_ = pageLabel(this, AppFont::body.pointSize, QFont::Normal, true);
    // Wrapping has to be on for this label, or the two-line cap below would never come into play.
    partial_->setWordWrap(true);
    // At most two lines of the words so far.
    partial_->setMaximumHeight(2 * partial_->fontMetrics().lineSpacing());
    hint_ = pageLabel(this, AppFont::meta.pointSize, QFont::Normal, true);
    // The casts give the braced list a single element type, which the loop needs to deduce it. The
    // order here is the order on screen, top to bottom.
    for (QWidget* row : {static_cast<QWidget*>(title_), static_cast<QWidget*>(waveform_),
                         static_cast<QWidget*>(partial_), static_cast<QWidget*>(hint_)})
        rows->addWidget(row);
}

void CaptureHeaderView::setReadRMS(std::function<float()> read) { waveform_->setReadRMS(std::move(read)); }

void CaptureHeaderView::display(const CaptureHeaderTexts& texts, const QColor& tint) {
    title_->setText(pageText(texts.title));
    waveform_->setTint(tint);
    waveform_->setMode(texts.waveform);
    // Without a value the row is hidden, so the layout gives it no room, and its text is cleared,
    // so words from an earlier capture do not linger. The hint below follows the same rule.
    partial_->setVisible(texts.partialTranscript.has_value());
    partial_->setText(texts.partialTranscript ? pageText(*texts.partialTranscript) : QString());
    hint_->setVisible(texts.shortcutHint.has_value());
    hint_->setText(texts.shortcutHint ? pageText(*texts.shortcutHint) : QString());
}

}  // namespace vantoril::app
