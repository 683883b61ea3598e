/*
 * Turns the steps of a capture into calls on one RecordingPanelPresenter, which works over a
 * QtCapsuleDesktop. showPreparing opens the panel with the capture's labels and level reader; the
 * later steps only update, fail or hide it.
 */
#include "app/shell/capsule_host.h"

#include "app/presenters/recording_panel_source.h"
#include "app/views/qt_capsule_desktop.h"

namespace vantoril::app {

// desktop_ is declared before presenter_, so it already exists when the presenter's initializer
// dereferences it.
CapsuleHost::CapsuleHost(base::Executor& executor, base::Clock& clock, LevelReader level)
    : level_(std::move(level)),
      desktop_(std::make_unique<QtCapsuleDesktop>()),
      presenter_(std::make_unique<RecordingPanelPresenter>(*desktop_, executor, clock)) {}

CapsuleHost::~CapsuleHost() {
    // Dismissed and freed while desktop_ is still alive, since the presenter was built on it.
    presenter_->dismiss();
    presenter_.reset();
}

void CapsuleHost::configure() {
    // The lock keeps the source alive while the configuration is made.
    if (auto source = source_.lock()) presenter_->configure(makeRecordingPanelConfiguration(source));
}

void CapsuleHost::place() { presenter_->reposition(); }

void CapsuleHost::dismiss() { presenter_->dismiss(); }

void CapsuleHost::showPreparing(const Presentation& presentation) {
    presenter_->show(RecordingPanelCapture{presentation.modelName, presentation.languageName, presentation.mode,
                                           presentation.modeName, level_});
}

void CapsuleHost::showListening() { presenter_->update(RecordingPanelPhase::listening); }

void CapsuleHost::showFinalizing() { presenter_->update(RecordingPanelPhase::finalizing); }

void CapsuleHost::showStalled() { presenter_->update(RecordingPanelPhase::stalled); }

void CapsuleHost::setPartialTranscript(const std::string& text) { presenter_->updatePartialTranscript(text); }

void CapsuleHost::hide() { presenter_->hide(base::Clock::Duration::zero()); }

void CapsuleHost::fail() { presenter_->fail(); }

}  // namespace vantoril::app
