#pragma once
// The editor of one application rule without Qt: the editable copy of the
// rule, its keywords as one comma-separated text and its phrase corrections
// one per line, the choices its pickers offer, the check of the phrase
// corrections and the finished rule that Save hands on.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/app_rule.h"
#include "app/models/capture_mode_profile.h"
#include "core/models/speech_model_descriptor.h"

namespace vantoril::app {

struct RuleEditorChoice {
    std::string id;
    std::string title;
    friend bool operator==(const RuleEditorChoice&, const RuleEditorChoice&) = default;
};

class AppRuleEditorModel {
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 640;
    static constexpr std::string_view kAliasHelp =
        "One phrase per line. Matches complete words, ignoring case and accents.";
    static constexpr std::string_view kAliasScope = "Applies in this app only; words for every app live in Vocabulary.";

    AppRuleEditorModel(AppRule rule, std::vector<CaptureModeProfile> profiles);

    // Bound to the language, timing, model, prompt and the two switches.
    AppRule rule;
    std::string selectedModeID;
    std::string keywordText;
    std::string aliasText;

    const std::vector<CaptureModeProfile>& profiles() const { return profiles_; }
    // The profile the mode picker shows as chosen; none for an id that no
    // offered profile has.
    std::optional<std::size_t> selectedProfileIndex() const;

    // The phrase corrections' first problem, as the parser words it.
    std::optional<std::string> aliasError() const;
    bool canSave() const { return !aliasError(); }
    // The rule Save hands on; none while the phrase corrections do not parse.
    std::optional<AppRule> finishedRule() const;

    // One example line that corrects a misheard rendering of the app's name.
    std::string aliasPlaceholder() const;

    // Split at commas, trimmed, empty pieces dropped; order, case and
    // duplicates kept.
    static std::vector<std::string> parseKeywords(std::string_view text);
    // "Use global default" (empty id) then every timing.
    static std::vector<RuleEditorChoice> timingChoices();
    // "Automatic" (empty id) then the catalogue's available models, in order.
    static std::vector<RuleEditorChoice> modelChoices(const std::vector<core::SpeechModelDescriptor>& catalogue);

private:
    std::vector<CaptureModeProfile> profiles_;
};

}  // namespace vantoril::app
