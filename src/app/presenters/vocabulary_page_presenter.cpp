/*
 * Answers what the page shows by reading the model and the actions on each call, so changes made
 * elsewhere appear the next time it is asked. Its own state is small: tab, filter, failure line,
 * hidden banner key, undo stack and a cache of scope names. Deleting, undoing, importing and
 * exporting catch what the model or file code throws and put its text on the failure line, which a
 * success clears. Saving from the editor lets the error through instead, because the editor shows
 * it itself.
 */
#include "app/presenters/vocabulary_page_presenter.h"

#include <algorithm>

#include "app/presenters/dashboard_format.h"
#include "app/presenters/vocabulary_suggestions.h"
#include "app/vocabulary/vocabulary_model.h"
#include "base/error/error.h"
#include "base/text/collation.h"

namespace vantoril::app {

VocabularyPagePresenter::VocabularyPagePresenter(VocabularyModel& model, VocabularyPageActions& actions,
                                                 InstalledApplicationNames installed, std::string locale)
    : model_(model), actions_(actions), installed_(std::move(installed)), locale_(std::move(locale)) {}

std::vector<core::VocabularyEntry> VocabularyPagePresenter::filteredWords() const {
    if (filter_.empty()) return model_.entries();
    std::vector<core::VocabularyEntry> kept;
    const auto has = [&](const std::string& text) {
        return base::text::localizedCaseInsensitiveContains(text, filter_, locale_);
    };
    for (const auto& entry : model_.entries()) {
        // One match is enough: the filter "tor" keeps the term "Vantoril", and also a word that
        // matches only through its form "van tor ill".
        if (has(entry.term) || std::any_of(entry.heardAs.begin(), entry.heardAs.end(), has)) kept.push_back(entry);
    }
    return kept;
}

std::string VocabularyPagePresenter::summary() const {
    std::int64_t forms = 0;
    // Forms are added up per word, so a form listed under two words counts twice.
    for (const auto& entry : model_.entries()) forms += static_cast<std::int64_t>(entry.heardAs.size());
    return DashboardFormat::count(static_cast<std::int64_t>(model_.entries().size()), "word") + " \u00B7 " +
           DashboardFormat::count(forms, "heard-as form");
}

std::string VocabularyPagePresenter::scopeLabel(const core::VocabularyEntry& entry) {
    auto inputs = std::make_pair(actions_.rules(), VocabularyScopePresentation::bundles(model_.entries()));
    // The cached names belong to exactly these inputs. Both are copied and compared on every call,
    // so only the name lookup is saved. The installed names are not part of the key because they
    // don't change after construction.
    if (!scopeNameInputs_ || !(*scopeNameInputs_ == inputs)) {
        scopeNames_ = VocabularyScopePresentation::names(inputs.second, inputs.first, installed_);
        scopeNameInputs_ = std::move(inputs);
    }
    return VocabularyScopePresentation::label(entry.scope, scopeNames_);
}

std::string_view VocabularyPagePresenter::sourceLabel(core::VocabularySource source) {
    switch (source) {
        case core::VocabularySource::manual: return "Manual";
        case core::VocabularySource::imported: return "Imported";
        case core::VocabularySource::learned: return "Learned";
    }
    return "Manual";
}

bool VocabularyPagePresenter::deleteWord(const base::UUID& id) {
    const auto& entries = model_.entries();
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const core::VocabularyEntry& entry) { return entry.id == id; });
    // Word, index and follower are copied before remove, since the iterator may not be valid
    // afterwards. Deleting B from A, B, C records index 1 and follower C; deleting C records no
    // follower.
    std::optional<Removal> removal;
    if (found != entries.end()) {
        removal = Removal{*found, static_cast<std::size_t>(found - entries.begin()), std::nullopt};
        if (found + 1 != entries.end()) removal->follower = (found + 1)->id;
    }
    try {
        model_.remove(id);
        failure_.reset();
    } catch (...) {
        failure_ = base::describe(std::current_exception());
        return false;
    }
    // An id that was not there removed nothing and leaves the offer as it was.
    if (!removal) return false;
    // Reached only after remove has succeeded, so a failed removal never adds an undo offer.
    removals_.push_back(std::move(*removal));
    return true;
}

std::optional<core::VocabularyEntry> VocabularyPagePresenter::removedWord() const {
    if (removals_.empty()) return std::nullopt;
    return removals_.back().word;
}

std::string VocabularyPagePresenter::removedText() const {
    if (removals_.empty()) return {};
    return "\u201C" + removals_.back().word.term + "\u201D removed";
}

void VocabularyPagePresenter::undoDelete() {
    if (removals_.empty()) return;
    // Offered once: this word's offer ends whether or not the model takes it back.
    Removal removal = std::move(removals_.back());
    removals_.pop_back();
    const auto& entries = model_.entries();
    // The returned predicate keeps a reference to the id, which therefore has to outlive it; both
    // ids used here belong to the local removal.
    const auto same = [](const base::UUID& id) {
        return [&id](const core::VocabularyEntry& entry) { return entry.id == id; };
    };
    // Already back (another page or an import brought it): nothing to do.
    if (std::any_of(entries.begin(), entries.end(), same(removal.word.id))) return;
    // Words removed after this one are back already, so the word that
    // followed it stands where it did.
    std::size_t position = removal.index;
    // The follower wins over the index because the list may have changed. From A, B, C delete B,
    // then C: the first undo puts C back at 1, and the second finds C at 1 and inserts B before
    // it. Had a word been added in front meanwhile, C would be found at 2 and B would still land
    // right before it.
    if (removal.follower) {
        const auto follower = std::find_if(entries.begin(), entries.end(), same(*removal.follower));
        if (follower != entries.end()) position = static_cast<std::size_t>(follower - entries.begin());
    }
    try {
        model_.insert(removal.word, position);
    } catch (...) {
        failure_ = base::describe(std::current_exception());
        return;
    }
    failure_.reset();
    actions_.showNotice("Word restored");
}

void VocabularyPagePresenter::saveFromEditor(bool isNew, const core::VocabularyEntry& edited) {
    if (isNew) {
        // Nothing is caught here, so a refusal by the model skips the notice and reaches the
        // editor's save, which stays open with the text.
        model_.append(edited);
        actions_.showNotice("Word added");
        return;
    }
    const auto& current = model_.entries();
    auto now = std::find_if(current.begin(), current.end(),
                            [&](const core::VocabularyEntry& entry) { return entry.id == edited.id; });
    // Starts as the editor's copy, which goes to update unchanged if the word is no longer in the
    // list.
    core::VocabularyEntry merged = edited;
    if (now != current.end()) {
        // The editor's copy was taken when it opened; dictations may have
        // counted uses since. Only what the editor edits comes from it.
        merged = *now;
        merged.term = edited.term;
        merged.heardAs = edited.heardAs;
        merged.scope = edited.scope;
        // Normalized after the edited fields are in, so that it covers them as well as the kept
        // ones.
        merged = merged.normalized();
    }
    // merged is a separate copy, so update isn't handed a reference into the very list it changes.
    model_.update(merged);
    actions_.showNotice("Word saved");
}

std::vector<VocabularyScopeApp> VocabularyPagePresenter::editorApps(const core::VocabularyEntry* word) const {
    auto recent =
        VocabularyScopePresentation::recentApps(actions_.history(), actions_.ownBundleIdentifier(), recentAppLimit);
    return VocabularyScopePresentation::apps(word, actions_.rules(), recent, installed_, locale_);
}

std::optional<core::VocabularySuggestion> VocabularyPagePresenter::bannerSuggestion() const {
    const auto& suggestions = model_.suggestions();
    if (suggestions.empty()) return std::nullopt;
    // Only the front suggestion is compared. Hiding it hides the whole banner instead of moving on
    // to the second one, and the banner returns once a suggestion with another key is in front. A
    // single key is remembered, so hiding another forgets the earlier one.
    if (hiddenSuggestionKey_ && *hiddenSuggestionKey_ == suggestions.front().key) return std::nullopt;
    return suggestions.front();
}

std::optional<std::string> VocabularyPagePresenter::suggestionApplicationName(
    const core::VocabularySuggestion& suggestion) const {
    return VocabularySuggestionPresentation::applicationName(suggestion, actions_.rules(), installed_);
}

void VocabularyPagePresenter::acceptSuggestion(const core::VocabularySuggestion& suggestion, bool here) {
    // Accepting for one app needs to know the app; without one nothing happens and the failure
    // line stays as it is.
    if (here && !suggestion.bundleIdentifier) return;
    // Here the error comes back as text instead of an exception, and an empty result means
    // success.
    if (auto error = VocabularySuggestionPresentation::accept(model_, suggestion, here)) {
        failure_ = std::move(error);
        return;
    }
    failure_.reset();
    actions_.showNotice(std::string(VocabularySuggestionPresentation::kAdded));
}

void VocabularyPagePresenter::dismissSuggestion(const core::VocabularySuggestion& suggestion) {
    model_.dismiss(suggestion);
}

std::size_t VocabularyPagePresenter::ruleAliasCount() const {
    return VocabularyModel::ruleAliasCount(actions_.rules());
}

std::string VocabularyPagePresenter::migrationTitle() const {
    // Three corrections give "Move 3 phrase corrections from app rules into Vocabulary".
    return "Move " + DashboardFormat::count(static_cast<std::int64_t>(ruleAliasCount()), "phrase correction") +
           " from app rules into Vocabulary";
}

bool VocabularyPagePresenter::isMoving() const { return model_.isMovingRuleAliases(); }

void VocabularyPagePresenter::startMove(std::function<void()> done) {
    // The callback holds a plain this and may run after the presenter is gone. The presenter owns
    // the token, so the weak pointer expires with it; capturing the shared pointer instead would
    // keep the token alive and defeat the check.
    std::weak_ptr<bool> alive = alive_;
    actions_.moveRuleAliasesIntoVocabulary([this, alive, done = std::move(done)](std::optional<std::string> failure) {
        // The page may have gone while the move ran.
        if (alive.expired()) return;
        // Empty after a successful move, which clears an older failure. The notice is raised by
        // the action itself, so none is shown here.
        failure_ = std::move(failure);
        if (done) done();
    });
}

bool VocabularyPagePresenter::canExport() const { return !model_.entries().empty(); }

void VocabularyPagePresenter::importFile(const std::filesystem::path& path) {
    try {
        VocabularyInterchange::importInto(model_, path);
    } catch (...) {
        failure_ = base::describe(std::current_exception());
        return;
    }
    failure_.reset();
    // The tab changes only after a successful import; a failed one leaves the user where they
    // were.
    tab_ = VocabularyTab::words;
    actions_.showNotice("Vocabulary imported");
}

void VocabularyPagePresenter::exportFile(const std::filesystem::path& path, VocabularyFileFormat format) {
    try {
        // Writes every word in the model, whatever filter is set on the page.
        VocabularyInterchange::write(model_.entries(), path, format);
    } catch (...) {
        failure_ = base::describe(std::current_exception());
        return;
    }
    failure_.reset();
    actions_.showNotice("Vocabulary exported");
}

}  // namespace vantoril::app
