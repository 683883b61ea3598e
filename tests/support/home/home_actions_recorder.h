/*
 * Implements three action interfaces in one object, so a single instance can be handed over
 * wherever one of them is wanted. Its actions ignore their arguments and return at once;
 * showNotice is the exception and appends its text to a list.
 */
#pragma once
// The home page's actions for a test or a preview: each does nothing but
// the notices, which are kept in order for a test to read.

#include <optional>
#include <string>
#include <vector>

#include "app/views/home_page.h"

namespace test_support {

// A test can't tell from this object whether an action other than a notice was called. To check
// one, derive from it and override that action, or record it here.
struct HomeActionsRecorder : vantoril::app::RecentDictationActions,
                             vantoril::app::HomeCardActions,
                             vantoril::app::SetupBarActions {
    void openInHistory(const base::UUID&) override {}
    void openHistoryPage() override {}
    void fixWord(const vantoril::app::HistoryEntry&) override {}
    void showNotice(const std::string& text) override { notices.push_back(text); }
    void openAccessibilitySettings() override {}
    void requestAccessibility() override {}
    void repairAccessibility() override {}
    void reconcileRuntimeState() override {}
    void setShareDiagnostics(bool) override {}
    void selectModeProfile(const std::string&) override {}
    void manageModes() override {}
    void setLanguage(vantoril::core::SpeechLanguage) override {}
    void setInputDeviceUID(const std::optional<std::string>&) override {}
    void refreshMicrophones() override {}
    void manageMicrophones() override {}
    void setMeetingAudioSource(vantoril::capture::AudioCaptureSource) override {}
    void setTiming(vantoril::core::TranscriptionTiming) override {}
    void useAutomaticRouting() override {}
    void useModel(const std::string&) override {}
    void openModels() override {}
    void editRule() override {}
    void adjustSettings() override {}

    // Oldest first, with repeated texts kept. Nothing here empties it, so a reused recorder still
    // holds earlier notices.
    std::vector<std::string> notices;
};

}  // namespace test_support
