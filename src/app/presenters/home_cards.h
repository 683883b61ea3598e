#pragma once
// Which cards the home page puts above its tiles, and their texts: the
// shortcut health card while the global shortcut does not work everywhere,
// then the diagnostics consent card until the user has answered once.
#include <optional>
#include <string>
#include <string_view>

#include "app/models/global_shortcut_status.h"

namespace vantoril::app {

// What the cards' buttons ask of the store and the preferences.
class HomeCardActions {
public:
    virtual ~HomeCardActions() = default;
    virtual void openAccessibilitySettings() = 0;
    virtual void requestAccessibility() = 0;
    virtual void repairAccessibility() = 0;
    virtual void reconcileRuntimeState() = 0;
    virtual void setShareDiagnostics(bool share) = 0;
};

struct HomeCards {
    std::optional<GlobalShortcutStatusPresentation> health;
    bool showsConsent = false;

    // The consent card only while the choice is open and sharing can reach anyone.
    static HomeCards make(const GlobalShortcutStatus& status, std::string_view shortcut, bool diagnosticsChoiceMade,
                          bool diagnosticsCanSend);

    static constexpr std::string_view kSettingsTitle = "Desktop Settings";
    static constexpr std::string_view kConsentTitle = "Share diagnostics?";
    static constexpr std::string_view kConsentDetail =
        "Vantoril now asks before it sends crash reports, app hangs, and app-health events such as model load "
        "times, linked by a random Support ID. Nothing is sent until you choose. Diagnostics never include audio, "
        "transcripts, selected text, window titles, or file paths.";
    static constexpr std::string_view kDeclineTitle = "Don't share";
    static constexpr std::string_view kShareTitle = "Share diagnostics";
};

// Runs the health card's emphasised action.
void runRepair(GlobalShortcutRepair action, HomeCardActions& actions);

}  // namespace vantoril::app
