/*
 * Turns a transcript into selectable words and a selection of them into a vocabulary draft. The
 * constructor of the selection cuts the raw text once, and token ids are indexes into that list. A
 * chip press goes through the presenter's toggle, which changes the range and then copies the
 * joined words into the heard-as field, where typed text may also land. Validation, canAdd and add
 * all rebuild the draft from the current fields and the model's entries, so no stored draft has to
 * be kept in step with edits.
 */
#include "app/presenters/fix_word.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "app/vocabulary/vocabulary_model.h"
#include "base/error/error.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::app {

namespace {

// Code points of a UTF-8 text with their byte offsets; malformed bytes read
// as U+FFFD, which is neither white space nor punctuation.
struct CodePoint {
    // Signed, so the negative result for malformed input can be tested before it is replaced.
    UChar32 value;
    // Byte offsets, end exclusive, so two code points give a substr range that never cuts a
    // character.
    std::size_t begin, end;
};

std::vector<CodePoint> codePoints(std::string_view text) {
    std::vector<CodePoint> result;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t begin = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        // U8_NEXT yields a negative value for ill-formed bytes but still moves offset forward, so
        // the loop ends on any input.
        if (c < 0) c = 0xFFFD;
        result.push_back({c, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset)});
    }
    return result;
}

// True for the Unicode punctuation categories only; symbols such as "$" are not among them, so
// "$5" keeps its sign.
bool isPunctuation(UChar32 c) { return u_ispunct(c); }

}  // namespace

FixWordSelection::FixWordSelection(std::string_view rawText) {
    const auto points = codePoints(rawText);
    std::size_t i = 0;
    while (i < points.size()) {
        if (u_isUWhiteSpace(points[i].value)) {
            ++i;
            continue;
        }
        // The code point at i is not white space, so [i, j) holds at least one and points[j - 1]
        // below is valid.
        std::size_t j = i;
        while (j < points.size() && !u_isUWhiteSpace(points[j].value)) ++j;
        std::size_t first = i, last = j;  // [first, last) without edge punctuation
        while (first < last && isPunctuation(points[first].value)) ++first;
        while (last > first && isPunctuation(points[last - 1].value)) --last;
        // A piece made only of punctuation, such as a lone dash, ends with first == last and uses
        // up no id, which keeps ids dense.
        if (first < last) {
            FixWordToken token;
            token.id = static_cast<int>(tokens_.size());
            // For “Hi,” in curly quotes, raw is bytes 0 to 9 and display is bytes 3 to 5, as each
            // quote takes three bytes. Punctuation inside a word, as in "don't", stays.
            token.raw = std::string(rawText.substr(points[i].begin, points[j - 1].end - points[i].begin));
            token.display =
                std::string(rawText.substr(points[first].begin, points[last - 1].end - points[first].begin));
            tokens_.push_back(std::move(token));
        }
        i = j;
    }
}

// The range stays contiguous and at most three words long. From {4, 5}, pressing 6 gives {4, 6}
// and pressing 9 restarts at {9, 9}. From {4, 6}, pressing 7 restarts at {7, 7}, pressing 4 leaves
// {5, 6}, and pressing the middle word 5 keeps just that one, since removing it would leave a gap.
void FixWordSelection::toggle(int id) {
    if (id < 0 || id >= static_cast<int>(tokens_.size())) return;
    if (!range_) {
        range_ = {id, id};
        return;
    }
    auto [first, last] = *range_;
    const int size = last - first + 1;
    if (id < first || id > last) {
        if (size >= maximumWords)
            range_ = {id, id};
        else if (id == last + 1)
            range_ = {first, id};
        else if (id == first - 1)
            range_ = {id, last};
        else
            range_ = {id, id};
        return;
    }
    // Must come before the edge cases: with one word, first equals last, and shrinking would give
    // an inverted range.
    if (size == 1)
        range_.reset();
    else if (id == first)
        range_ = {first + 1, last};
    else if (id == last)
        range_ = {first, last - 1};
    else
        range_ = {id, id};
}

std::string FixWordSelection::heardAs() const {
    if (!range_) return {};
    std::string text;
    for (int id = range_->first; id <= range_->second; ++id) {
        if (!text.empty()) text += ' ';
        text += tokens_[static_cast<std::size_t>(id)].display;
    }
    return text;
}

// Members initialise in declaration order, so entry_ is filled before selection_ and scope_ read
// it; the parameter has been moved from by then. Keep entry_ declared ahead of both.
FixWordPresenter::FixWordPresenter(HistoryEntry entry, VocabularyModel& model, std::vector<AppRule> rules,
                                   InstalledApplicationNames installed, std::function<void(const std::string&)> notice)
    : entry_(std::move(entry)),
      model_(model),
      rules_(std::move(rules)),
      installed_(std::move(installed)),
      notice_(std::move(notice)),
      selection_(entry_.rawText),
      scope_(entry_.bundleIdentifier ? Scope::thisApp : Scope::everywhere) {}

void FixWordPresenter::toggle(int id) {
    // An id out of range leaves the selection equal to this copy, so text typed into the heard-as
    // field survives. Deselecting the last word does count as a change and empties the field.
    const FixWordSelection before = selection_;
    selection_.toggle(id);
    if (!(selection_ == before)) heardAs_ = selection_.heardAs();
}

std::string FixWordPresenter::transcriptCaption() const {
    if (selection_.tokens().size() <= maximumChips) return "Select up to three words next to each other.";
    return "Showing the first " + std::to_string(maximumChips) +
           " words. Type the heard-as form for words further in the transcript.";
}

// An empty recorded name counts as missing; the bundle identifier is then looked up among the
// rules and installed names.
std::string FixWordPresenter::applicationLabel() const {
    if (entry_.applicationName && !entry_.applicationName->empty()) return *entry_.applicationName;
    if (!entry_.bundleIdentifier) return "This app";
    return VocabularyScopePresentation::name(*entry_.bundleIdentifier, rules_, installed_);
}

// Gives nothing when the scope is this app but the entry has no bundle identifier, a state
// setScope does not prevent; canAdd and add then return false.
std::optional<VocabularyEntryDraft> FixWordPresenter::draft() const {
    core::VocabularyScope scope = core::VocabularyScope::everywhere();
    if (scope_ == Scope::thisApp) {
        if (!entry_.bundleIdentifier) return std::nullopt;
        scope = core::VocabularyScope::bundles({*entry_.bundleIdentifier});
    }
    return VocabularyEntryDraft::fixing(term_, heardAs_, scope, model_.entries());
}

// An empty term gives no message, yet canAdd still refuses it, so an untouched form shows no
// error.
std::optional<std::string> FixWordPresenter::validationMessage() const {
    auto made = draft();
    if (!made || made->term.empty()) return std::nullopt;
    return made->validationMessage(model_.entries());
}

std::optional<std::string> FixWordPresenter::message() const {
    if (auto validation = validationMessage()) return validation;
    return saveFailure_;
}

bool FixWordPresenter::canAdd() const {
    auto made = draft();
    return made && !made->term.empty() && !made->validationMessage(model_.entries());
}

bool FixWordPresenter::add() {
    auto made = draft();
    if (!made || !canAdd()) return false;
    // Built from the draft before the try block, so only failures of the model's update or append
    // become saveFailure_.
    const core::VocabularyEntry entry = made->entry();
    try {
        if (made->id)
            model_.update(entry);
        else
            model_.append(entry);
    } catch (...) {
        // Keeps the reason for message(), which shows it once no validation message takes
        // precedence.
        saveFailure_ = base::describe(std::current_exception());
        return false;
    }
    // Calling an empty std::function would throw, so a presenter without a notice skips this.
    if (notice_) notice_(std::string(kAdded));
    return true;
}

}  // namespace vantoril::app
