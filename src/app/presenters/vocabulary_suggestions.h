#pragma once
// What the suggestions list and the suggestion banner show of a learned
// correction, and what their buttons do: the headline and prompt
// sentences, the filter, the detail line, the application name, accepting
// for one application or everywhere, and dismissing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/app_rule.h"
#include "app/presenters/vocabulary_scope_presentation.h"
#include "base/value/date.h"
#include "core/vocabulary/vocabulary_suggestion.h"

namespace vantoril::app {

class VocabularyModel;

struct VocabularySuggestionPresentation {
    VocabularySuggestionPresentation() = delete;

    static constexpr std::string_view kEmptyTitle = "No suggestions";
    static constexpr std::string_view kEmptyLearning =
        "Corrections you make in the target field within 60 s of inserting appear here, one at a time.";
    static constexpr std::string_view kEmptyNotLearning =
        "Turn on Suggest words from my edits below and Vantoril proposes the corrections it notices after "
        "inserting.";
    static constexpr std::string_view kAdded = "Added to Vocabulary";

    // You changed “heard” to “term” [in App] [× n]
    static std::string headline(const core::VocabularySuggestion& suggestion,
                                const std::optional<std::string>& applicationName);
    static std::string prompt(const std::optional<std::string>& applicationName);

    // The stored name, else nothing without an application, else the name
    // the scope presentation gives its identifier.
    static std::optional<std::string> applicationName(const core::VocabularySuggestion& suggestion,
                                                      const std::vector<AppRule>& rules,
                                                      const InstalledApplicationNames& installed);
    // "Seen once · last 2 hours ago", "Seen 3 times · last yesterday".
    static std::string detail(const core::VocabularySuggestion& suggestion, base::Date now, std::string_view locale);

    // The suggestions whose term, heard-as form or application name contains
    // the filter ignoring case; all of them for an empty filter.
    static std::vector<core::VocabularySuggestion> filtered(const std::vector<core::VocabularySuggestion>& suggestions,
                                                            const std::string& filter, std::string_view locale);

    // Accepts for the suggestion's own application (here) or everywhere.
    // Absent on success; the error's text otherwise. "Here" without an
    // application does nothing and reports nothing.
    static std::optional<std::string> accept(VocabularyModel& model, const core::VocabularySuggestion& suggestion,
                                             bool here);
};

// "2 hours ago", "yesterday", "now": the wide named relative form.
std::string relativeDateText(base::Date date, base::Date now, std::string_view locale);

}  // namespace vantoril::app
