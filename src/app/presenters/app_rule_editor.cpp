/*
 * Turns an application rule into editable text and back. The constructor spreads the rule's mode,
 * keywords and aliases over selectedModeID, keywordText and aliasText, and finishedRule reads
 * those three back into a copy of rule. The remaining fields are edited in rule directly and pass
 * through unchanged. aliasError and finishedRule run the same parser on the same text, so a
 * finished rule comes out exactly when there is no error to show.
 */
#include "app/presenters/app_rule_editor.h"

#include "base/text/character_set.h"
#include "core/models/raw_enum.h"
#include "core/vocabulary/transcript_alias_list.h"

namespace vantoril::app {

AppRuleEditorModel::AppRuleEditorModel(AppRule edited, std::vector<CaptureModeProfile> profiles)
    : rule(std::move(edited)), profiles_(std::move(profiles)) {
    // A rule without a profile id selects the built-in profile of its mode, whose id is the prefix
    // followed by the mode's text.
    selectedModeID = rule.modeProfileID
                         ? *rule.modeProfileID
                         : std::string(CaptureModeProfile::builtInPrefix) + std::string(core::toString(rule.mode));
    for (std::size_t i = 0; i < rule.keywords.size(); ++i) {
        if (i > 0) keywordText += ", ";
        keywordText += rule.keywords[i];
    }
    aliasText = core::TranscriptAliasList::serialize(rule.aliases);
}

std::optional<std::size_t> AppRuleEditorModel::selectedProfileIndex() const {
    for (std::size_t i = 0; i < profiles_.size(); ++i) {
        if (profiles_[i].id == selectedModeID) return i;
    }
    return std::nullopt;
}

std::optional<std::string> AppRuleEditorModel::aliasError() const {
    try {
        core::TranscriptAliasList::parse(aliasText);
        return std::nullopt;
    } catch (const core::TranscriptAliasListError& error) {
        return std::string(error.what());
    }
}

std::optional<AppRule> AppRuleEditorModel::finishedRule() const {
    AppRule finished = rule;
    finished.keywords = parseKeywords(keywordText);
    try {
        finished.aliases = core::TranscriptAliasList::parse(aliasText);
    } catch (const core::TranscriptAliasListError&) {
        return std::nullopt;
    }
    // With no offered profile for the selected id, the rule keeps the mode and profile id it came
    // with. Otherwise both are set together so that they agree.
    if (auto index = selectedProfileIndex()) {
        finished.modeProfileID = profiles_[*index].id;
        finished.mode = profiles_[*index].baseMode;
    }
    return finished;
}

namespace {

// Splits a name into its first code points and the rest, lower-cased in
// ASCII: how a recogniser that does not know the name tends to write it.
std::string misheardRuleAppName(const std::string& name) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 code point and the others start one, so
        // cutting at a start never splits a code point.
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    std::string lowered;
    for (char c : name) lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (starts.size() < 4 || name.find(' ') != std::string::npos) return lowered + " app";
    // "Vantoril" has eight starts, so the cut falls at byte 4 and gives "vant oril". Names with a
    // space or under four code points have already returned with " app" appended.
    const std::size_t cut = starts[starts.size() / 2];
    return lowered.substr(0, cut) + " " + lowered.substr(cut);
}

}  // namespace

std::string AppRuleEditorModel::aliasPlaceholder() const {
    const std::string name = rule.applicationName.empty() ? std::string("Vantoril") : rule.applicationName;
    return misheardRuleAppName(name) + " => " + name;
}

std::vector<std::string> AppRuleEditorModel::parseKeywords(std::string_view text) {
    std::vector<std::string> keywords;
    std::size_t start = 0;
    // start may equal the size, which yields one empty piece for empty text or after a trailing
    // comma. The last piece moves start past the size and ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string piece = base::text::trimmed(text.substr(start, comma - start));
        if (!piece.empty()) keywords.push_back(std::move(piece));
        start = comma + 1;
    }
    return keywords;
}

std::vector<RuleEditorChoice> AppRuleEditorModel::timingChoices() {
    std::vector<RuleEditorChoice> choices{{"", "Use global default"}};
    for (core::TranscriptionTiming timing : core::allCases<core::TranscriptionTiming>()) {
        choices.push_back({std::string(core::toString(timing)), std::string(core::title(timing))});
    }
    return choices;
}

std::vector<RuleEditorChoice> AppRuleEditorModel::modelChoices(
    const std::vector<core::SpeechModelDescriptor>& catalogue) {
    std::vector<RuleEditorChoice> choices{{"", "Automatic"}};
    for (const core::SpeechModelDescriptor& model : catalogue) {
        if (model.integrationStatus == core::ModelIntegrationStatus::available)
            choices.push_back({model.id.rawValue, model.name});
    }
    return choices;
}

}  // namespace vantoril::app
