#pragma once
// What the General and Privacy settings panes show and decide, without Qt:
// captions chosen from the state they describe, picker options and titles,
// the cloud cost estimate, and the checks that guard destructive changes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/preference_types.h"
#include "app/system/launch_at_login.h"
#include "core/models/speech_model_id.h"

namespace vantoril::app {

class LocaleFormatting;

// --- General pane ---------------------------------------------------------

// The caption under "Keep Vantoril ready when I log in".
std::string_view launchAtLoginDetail(LaunchAtLoginStatus status, bool launchAtLogin);

struct ModelOption {
    core::SpeechModelID id;
    std::string name;
};
// Every catalogue model that can be used, local and cloud, in catalogue order.
std::vector<ModelOption> fixedModelOptions();

// The caption stating the smart clean-up's text limit and time-out.
std::string smartCleanupCaption();

// The status line under the smart clean-up caption: the cleaner's own
// message when it is unavailable.
struct CleanupStatusLine {
    std::string text;
    bool ready = false;  // green check when ready, orange warning otherwise
};
CleanupStatusLine cleanupStatusLine(const std::optional<std::string>& unavailableMessage);
// The smart clean-up toggle works only after filler clean-up, with a cleaner.
bool smartCleanupEnabled(bool cleanDictation, bool cleanerAvailable);

// --- History ----------------------------------------------------------------

std::string historyLimitTitle(HistoryEntryLimit limit, const LocaleFormatting& formatting);
std::string historyRetentionDetail(bool unlimited, HistoryEntryLimit limit, const LocaleFormatting& formatting);
// The question to ask before a smaller limit deletes stored entries; none
// when the change deletes nothing.
std::optional<std::string> historyLimitConfirmation(std::size_t storedEntries, HistoryEntryLimit newLimit,
                                                    const LocaleFormatting& formatting);

// --- Cloud transcription ----------------------------------------------------

std::string_view title(RealtimeDelay delay);
std::string_view description(RealtimeDelay delay);
std::string_view title(CloudSessionLimit limit);
// The estimate of one session at the limit for file, live and diarization.
std::string cloudCostSummary(CloudSessionLimit limit);
// A draft is worth saving only when it holds more than white space; removing
// the stored key is the separate "Remove key" action.
bool canSaveKeyDraft(std::string_view draft);
std::string_view keyFieldTitle(bool hasStoredKey);

}  // namespace vantoril::app
