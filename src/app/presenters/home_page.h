#pragma once
// The home page's own decisions: which header tops the dashboard, when
// "Transcribe file" may start a transcription, which picked files it hands
// on, and the rule sheet, which stays open until the rule store confirmed
// the save so that a failed save keeps what was typed and shows why.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/app_rule.h"
#include "app/presenters/menu_bar_menu.h"

namespace vantoril::app {

struct TranscribeFileCommand {
    static constexpr std::string_view kTitle = "Transcribe file";
    static constexpr std::string_view kSymbol = "square.and.arrow.down";
    static constexpr std::string_view kHelp = "Transcribe an audio or video file";
    // Only while no capture or file transcription runs.
    static bool isEnabled(MenuCapturePhase phase);
};

// A picked file's media type and the types it derives from, as the desktop's
// shared MIME database names them: audio and video files are accepted, with
// their subtypes.
bool isAudioOrVideoType(std::string_view mimeType, const std::vector<std::string>& ancestors);

// The sheet in which the setup bar's rule is edited.
class HomeRuleSheet {
public:
    enum class Stage { closed, editing, saving };

    Stage stage() const noexcept { return stage_; }
    bool isOpen() const noexcept { return stage_ != Stage::closed; }
    // The rule the editor started from; when a save failed, the rule as typed.
    const std::optional<AppRule>& rule() const noexcept { return rule_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    // Bumped whenever the editor must be built afresh from rule().
    int generation() const noexcept { return generation_; }

    // Opens the sheet on a rule; a sheet already open on another rule
    // switches to it, one open on the same rule stays as it is.
    void open(const AppRule& rule);
    // The editor's Save: the rule goes to the store; the sheet waits.
    // Returns false (nothing to save) when no save may start now.
    bool save(const AppRule& edited);
    // The store's answer. Success closes the sheet; a failure reopens the
    // editor on the typed rule with the failure's text.
    void saveFinished(const std::optional<std::string>& failure);
    // Cancel, or the window closing the sheet: nothing is saved.
    void close();

private:
    Stage stage_ = Stage::closed;
    std::optional<AppRule> rule_;
    std::optional<std::string> error_;
    int generation_ = 0;
};

}  // namespace vantoril::app
