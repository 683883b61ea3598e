#pragma once
// The fixed texts and small decisions of the Shortcuts, Microphone, Apps,
// Appearance and About settings panes, without a toolkit.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/app_rule.h"
#include "app/models/global_shortcut.h"
#include "app/models/preference_types.h"

namespace vantoril::app {

// Shortcuts pane.
std::string_view activationTitle(CaptureActivationBehavior behavior);
std::string_view activationCaption(CaptureActivationBehavior behavior);

// Microphone pane.
std::string_view playbackTitle(PlaybackBehavior behavior);
std::string_view playbackHelp(PlaybackBehavior behavior);
// The help text followed by the sentence about microphone-only recording.
std::string playbackCaption(PlaybackBehavior behavior);

// Appearance pane.
std::string_view appearanceTitle(AppearancePreference appearance);
std::string accentCaption(bool usesSystemAccent, AccentTheme theme);

// Apps pane: mode · timing · language · model. modeName gives the name of
// a mode profile by id, none when no profile has it.
std::string appRuleSummary(const AppRule& rule,
                           const std::function<std::optional<std::string>(const std::string&)>& modeName);

// About pane.
std::string versionText(const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);
// Paragraphs split at every blank line (two line feeds), line breaks
// trimmed from both ends of each, empty ones dropped.
std::vector<std::string> noticeParagraphs(std::string_view text);
inline constexpr std::string_view kNoticesFallback = "The third-party notices ship with packaged builds of Vantoril.";
// The paragraphs of the notices file: the fallback paragraph when it is
// missing, not a regular file, larger than maximumBytes or not valid UTF-8.
std::vector<std::string> noticeParagraphsFromFile(const std::filesystem::path& file,
                                                  std::size_t maximumBytes = 8 * 1024 * 1024);

}  // namespace vantoril::app
