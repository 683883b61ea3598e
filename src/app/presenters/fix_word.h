#pragma once
// The fix-a-word sheet without a GUI: the transcript cut into words, a
// selection of up to three neighbouring words that fills the heard-as
// field, the written form, the scope, and adding the word to the
// vocabulary (a new word, or one more form on the word with that term).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/history/history_entry.h"
#include "app/presenters/vocabulary_scope_presentation.h"
#include "app/vocabulary/vocabulary_entry_draft.h"

namespace vantoril::app {

class VocabularyModel;

struct FixWordToken {
    int id = 0;
    std::string raw;      // the piece between white space, unchanged
    std::string display;  // without leading and trailing punctuation; never empty
    friend bool operator==(const FixWordToken&, const FixWordToken&) = default;
};

class FixWordSelection {
public:
    static constexpr int maximumWords = 3;

    // Splits at Unicode white space; pieces made only of punctuation are
    // dropped, so the words around them are neighbours.
    explicit FixWordSelection(std::string_view rawText);

    const std::vector<FixWordToken>& tokens() const noexcept { return tokens_; }
    const std::optional<std::pair<int, int>>& range() const noexcept { return range_; }
    bool isSelected(int id) const { return range_ && id >= range_->first && id <= range_->second; }
    // Grows, shrinks or restarts the selection at a word; ids out of range
    // change nothing.
    void toggle(int id);
    // The selected words' display forms joined by spaces; "" when none.
    std::string heardAs() const;

    friend bool operator==(const FixWordSelection&, const FixWordSelection&) = default;

private:
    std::vector<FixWordToken> tokens_;
    std::optional<std::pair<int, int>> range_;
};

class FixWordPresenter {
public:
    enum class Scope { thisApp, everywhere };

    static constexpr std::size_t maximumChips = 300;
    static constexpr std::string_view kTitle = "Fix a word";
    static constexpr std::string_view kSubtitle =
        "Pick the words the model heard wrong, then write them the way they should appear.";
    static constexpr std::string_view kNoWords = "This transcript has no words to pick from.";
    static constexpr std::string_view kNoApp =
        "No app was recorded for this transcript, so the word applies everywhere.";
    static constexpr std::string_view kHeardAsPlaceholder = "van tor ill";
    static constexpr std::string_view kAdded = "Added to Vocabulary";

    // model outlives the presenter; notice shows a success.
    FixWordPresenter(HistoryEntry entry, VocabularyModel& model, std::vector<AppRule> rules,
                     InstalledApplicationNames installed, std::function<void(const std::string&)> notice);

    const FixWordSelection& selection() const noexcept { return selection_; }
    // The chip press: the heard-as field follows the new selection.
    void toggle(int id);
    std::size_t chipCount() const { return std::min(selection_.tokens().size(), maximumChips); }
    std::string transcriptCaption() const;

    const std::string& heardAs() const noexcept { return heardAs_; }
    void setHeardAs(std::string text) { heardAs_ = std::move(text); }
    const std::string& term() const noexcept { return term_; }
    void setTerm(std::string text) { term_ = std::move(text); }
    Scope scope() const noexcept { return scope_; }
    void setScope(Scope scope) { scope_ = scope; }
    bool hasApplication() const { return entry_.bundleIdentifier.has_value(); }
    std::string applicationLabel() const;

    std::optional<VocabularyEntryDraft> draft() const;
    std::optional<std::string> validationMessage() const;
    // The red line: the validation message, else the last save failure.
    std::optional<std::string> message() const;
    bool canAdd() const;
    // True when the word was stored and the sheet closes.
    bool add();

private:
    HistoryEntry entry_;
    VocabularyModel& model_;
    std::vector<AppRule> rules_;
    InstalledApplicationNames installed_;
    std::function<void(const std::string&)> notice_;
    FixWordSelection selection_;
    std::string heardAs_;
    std::string term_;
    Scope scope_;
    std::optional<std::string> saveFailure_;
};

}  // namespace vantoril::app
