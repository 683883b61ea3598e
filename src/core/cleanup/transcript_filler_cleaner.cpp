/*
 * Finds hesitation words with one regular expression and cuts them out of a private copy of the
 * text, working backwards through the match list. For each match, removeFiller widens the cut over
 * neighbouring spaces and commas, asks bridge whether a space must go back, and capitalises the
 * next letter when the cut opened a sentence. Editor owns the text and answers questions about the
 * characters around a byte offset, which has to lie on a character boundary. A removal asks all
 * its questions before its single replace, because the replace invalidates views and offsets
 * behind the cut.
 */
#include "core/cleanup/transcript_filler_cleaner.h"

#include <optional>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"

namespace vantoril::core {

namespace {

// A filler word, any letter case, not touching a letter, mark, number,
// underscore, apostrophe or hyphen on either side: "umm-hmm", "drum" and
// "um's" hold none. Longer alternatives first.
const base::text::Regex& fillerPattern() {
    // Built on the first call and reused afterwards. The lookahead applies to each alternative, so
    // a longer drawl is not cut short: in "ummmm" the match "ummm" is followed by another m, as
    // are "umm" and "um", so nothing matches.
    static const base::text::Regex pattern(
        "(?i)(?<![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])(?:ummm|uhhh|umm|uhh|uhm|erm|ehm|um|uh)"
        "(?![\\p{L}\\p{M}\\p{N}_'\u2019\\-\u2010\u2011])");
    return pattern;
}

// Compares whole characters, so a comma carrying a combining mark does not equal ",".
bool isOneOf(std::string_view character, std::initializer_list<std::string_view> set) {
    for (std::string_view member : set)
        if (character == member) return true;
    return false;
}

bool isSentenceTerminator(std::string_view c) { return isOneOf(c, {".", "!", "?", "\u2026"}); }
bool isOpening(std::string_view c) { return isOneOf(c, {"(", "[", "{", "\"", "'", "\u2018", "\u201C"}); }
bool isClosing(std::string_view c) {
    return isOneOf(c, {".", ",", ";", ":", "!", "?", "\u2026", ")", "]", "}", "\"", "'", "\u2019", "\u201D"});
}
bool isQuotePair(std::string_view open, std::string_view close) {
    return (open == "\"" && close == "\"") || (open == "'" && close == "'") ||
           (open == "\u2018" && close == "\u2019") || (open == "\u201C" && close == "\u201D");
}
bool isHorizontalSpace(std::string_view c) { return c == " " || c == "\t"; }
// CR LF is one character; it breaks the line like LF and CR alone.
bool isLineEnd(std::string_view c) { return c == "\n" || c == "\r" || c == "\r\n"; }

// A character of the text being cleaned: its byte range.
struct Character {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Editor {
public:
    explicit Editor(std::string text) : text_(std::move(text)) {}

    std::string& text() { return text_; }

    // The view points into text_ and is valid only until the text is next changed.
    std::string_view at(const Character& c) const { return std::string_view(text_).substr(c.begin, c.end - c.begin); }

    std::optional<Character> before(std::size_t pos) const {
        if (pos == 0) return std::nullopt;
        return Character{base::text::previousCharacterBoundary(text_, pos), pos};
    }
    std::optional<Character> after(std::size_t pos) const {
        if (pos >= text_.size()) return std::nullopt;
        return Character{pos, base::text::nextCharacterBoundary(text_, pos)};
    }

    std::size_t backOverSpace(std::size_t pos) const {
        while (auto c = before(pos)) {
            if (!isHorizontalSpace(at(*c))) break;
            pos = c->begin;
        }
        return pos;
    }
    std::size_t forwardOverSpace(std::size_t pos) const {
        while (auto c = after(pos)) {
            if (!isHorizontalSpace(at(*c))) break;
            pos = c->end;
        }
        return pos;
    }

    std::optional<Character> nearestBefore(std::size_t pos) const { return before(backOverSpace(pos)); }
    std::optional<Character> nearestAtOrAfter(std::size_t pos) const { return after(forwardOverSpace(pos)); }

    // Walks back over spaces and opening marks, so the filler in "Go. (um" counts as initial,
    // while a comma or a letter ends the walk with false. Reaching the start of the text counts as
    // a sentence start.
    bool isSentenceInitial(std::size_t pos) const {
        while (auto c = before(pos)) {
            const std::string_view character = at(*c);
            if (isHorizontalSpace(character) || isOpening(character)) {
                pos = c->begin;
                continue;
            }
            return isSentenceTerminator(character) || isLineEnd(character);
        }
        return true;
    }

    // Skips the same characters forwards that isSentenceInitial skips backwards. A digit, a line
    // end or other punctuation ends the search with nothing, so no letter beyond it is
    // capitalised.
    std::optional<Character> nextLetter(std::size_t pos) const {
        while (auto c = after(pos)) {
            const std::string_view character = at(*c);
            if (isHorizontalSpace(character) || isOpening(character)) {
                pos = c->end;
                continue;
            }
            const std::optional<char32_t> scalar = base::text::firstScalar(character);
            if (scalar && base::text::isAlphabetic(*scalar)) return c;
            return std::nullopt;
        }
        return std::nullopt;
    }

private:
    std::string text_;
};

std::string bridge(std::optional<std::string_view> left, std::optional<std::string_view> right) {
    // A missing side is the edge of the text, where no space is wanted.
    if (!left || !right) return {};
    if (isLineEnd(*left) || isLineEnd(*right)) return {};
    if (base::text::startsWithWhiteSpace(*left) || base::text::startsWithWhiteSpace(*right)) return {};
    if (isOpening(*left) || isClosing(*right)) return {};
    return " ";
}

bool isLowerCaseLetter(std::string_view letter) {
    // Both tests are needed: a letter from a script without case is unchanged by lowercasing, but
    // uppercasing leaves it unchanged too, so it does not count as lower case.
    return base::text::canonicallyEqual(letter, base::text::lowercased(letter)) &&
           !base::text::canonicallyEqual(letter, base::text::uppercased(letter));
}

// Removes one filler at [start, end) of the editor's text; false when it stays.
bool removeFiller(Editor& editor, std::size_t start, std::size_t end) {
    const std::string matched = editor.text().substr(start, end - start);
    // All capitals may be an abbreviation ("UM", "ERM").
    if (base::text::uppercased(matched) == matched) return false;
    const auto left = editor.nearestBefore(start);
    const auto right = editor.nearestAtOrAfter(end);
    // The neighbours are looked up past spaces, so a filler padded with spaces inside its quotes
    // stays as well.
    if (left && right && isQuotePair(editor.at(*left), editor.at(*right))) return false;

    std::size_t lower = editor.backOverSpace(start);
    std::size_t upper = editor.forwardOverSpace(end);
    // At most one comma goes on each side, with the spaces beyond it. In "I, um, think" the filler
    // is at [3, 5); lower moves to 1 and upper to 7, and bridge puts one space between "I" and
    // "think".
    if (auto c = editor.before(lower); c && editor.at(*c) == ",") lower = editor.backOverSpace(c->begin);
    if (auto c = editor.after(upper); c && editor.at(*c) == ",") upper = editor.forwardOverSpace(c->end);

    const bool initial = editor.isSentenceInitial(lower);
    const auto leftOfRange = editor.before(lower);
    const auto rightOfRange = editor.after(upper);
    std::string replacement = bridge(leftOfRange ? std::optional(editor.at(*leftOfRange)) : std::nullopt,
                                     rightOfRange ? std::optional(editor.at(*rightOfRange)) : std::nullopt);
    std::size_t replacedEnd = upper;
    if (initial) {
        if (auto letter = editor.nextLetter(upper); letter && isLowerCaseLetter(editor.at(*letter))) {
            // Spaces and opening marks before the letter are copied through, since the replaced
            // range now runs to the end of the letter. "Um, (so" becomes "(So".
            replacement.append(editor.text(), upper, letter->begin - upper);
            replacement += base::text::uppercased(editor.at(*letter));
            replacedEnd = letter->end;
        }
    }
    editor.text().replace(lower, replacedEnd - lower, replacement);
    return true;
}

}  // namespace

TranscriptFillerCleanup TranscriptFillerCleaner::clean(std::string_view text) {
    if (text.empty()) return {};
    const std::vector<base::text::RegexMatch> matches = fillerPattern().matches(text);
    if (matches.empty()) return {std::string(text), 0};
    Editor editor{std::string(text)};
    int removed = 0;
    // From the last match to the first: handling a match changes the text
    // only after every earlier match, so their byte ranges stay valid.
    for (auto match = matches.rbegin(); match != matches.rend(); ++match) {
        const base::text::ByteRange range = match->byteRange();
        // The length is tested first because compare throws when its start lies past the end of
        // the text. A match whose bytes no longer stand at its range is passed over and not
        // counted.
        if (range.end > editor.text().size() || editor.text().compare(range.begin, range.size(), match->text()) != 0)
            continue;
        if (removeFiller(editor, range.begin, range.end)) ++removed;
    }
    return {std::move(editor.text()), removed};
}

TranscriptionFillerCleanup TranscriptFillerCleaner::clean(const TranscriptionResult& transcription) {
    TranscriptionFillerCleanup out{transcription, 0};
    TranscriptFillerCleanup text = clean(transcription.text);
    out.transcription.text = std::move(text.text);
    out.removedFillers = text.removedFillers;
    // Segments are cleaned on their own, so the start of each counts as a sentence start whatever
    // the segment before it holds.
    for (TranscriptSegment& segment : out.transcription.segments) {
        TranscriptFillerCleanup cleaned = clean(segment.text);
        segment.text = std::move(cleaned.text);
        out.removedFillers += cleaned.removedFillers;
    }
    return out;
}

}  // namespace vantoril::core
