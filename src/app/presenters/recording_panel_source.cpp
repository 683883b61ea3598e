/*
 * Reads the source's preferences, profiles and placement once into plain values and binds the
 * capsule's controls back to the source. A later preference change therefore shows only after
 * another configuration is built, while the input level is passed on as a function to call. The
 * source is dereferenced unchecked, so it must not be null.
 */
#include "app/presenters/recording_panel_source.h"

namespace vantoril::app {

RecordingPanelConfiguration makeRecordingPanelConfiguration(const std::shared_ptr<RecordingPanelSource>& source) {
    RecordingPanelConfiguration configuration;
    configuration.alwaysVisible = source->showActivationIndicator() && source->onboardingComplete();
    const GlobalShortcut shortcut = source->globalShortcut();
    configuration.shortcutLabel = shortcut.displayText();
    configuration.activationBehavior = source->activationBehavior();
    configuration.modes = source->modeProfiles();
    configuration.selectedModeID = source->selectedModeProfileID();
    configuration.placement = source->quickAccessPlacement();
    configuration.accentColor = source->capsuleAccentColor();
    configuration.readLevel = source->inputLevel();
    // Capturing source itself would let a stored configuration keep it alive. Each lock() holds it
    // just for one call, so it cannot be destroyed midway.
    std::weak_ptr<RecordingPanelSource> weak = source;
    configuration.onRecord = [weak] {
        if (auto s = weak.lock()) s->toggleCaptureFromCapsule();
    };
    configuration.onSelectMode = [weak](const std::string& id) {
        if (auto s = weak.lock()) s->selectModeProfile(id);
    };
    configuration.onOpenApp = [weak] {
        if (auto s = weak.lock()) s->openMainWindow();
    };
    configuration.onPlacementChange = [weak](const QuickAccessPlacement& placement) {
        if (auto s = weak.lock()) s->setQuickAccessPlacement(placement);
    };
    return configuration;
}

}  // namespace vantoril::app
