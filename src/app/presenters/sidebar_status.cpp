/*
 * Decides the sidebar's dot state and composes its model line.
 */
#include "app/presenters/sidebar_status.h"

namespace vantoril::app {

bool sidebarDotIsRecording(MenuCapturePhase phase, bool redRecordingIndicator) {
    if (!redRecordingIndicator) return false;
    // Every phase except idle and failed counts as recording.
    return phase != MenuCapturePhase::idle && phase != MenuCapturePhase::failed;
}

std::string sidebarModelLine(const std::optional<SidebarModel>& model, bool usesAutomaticModel) {
    constexpr const char* kSeparator = " \u00B7 ";
    std::string line = model ? model->name : "No model";
    if (model) line += std::string(kSeparator) + (model->isCloud ? "Cloud" : "On device");
    // A cloud model chosen automatically reads "Name · Cloud · Automatic"; without a model the
    // location is dropped.
    return line + kSeparator + (usesAutomaticModel ? "Automatic" : "Fixed");
}

}  // namespace vantoril::app
