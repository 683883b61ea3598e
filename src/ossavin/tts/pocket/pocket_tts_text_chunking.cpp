// Chunking of text for PocketTTS: every chunk, with the voice, must fit the
// 512-position cache and leave room for the frames it will generate.

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"

namespace ossavin::PocketTtsSynthesizer {

namespace {

namespace text = base::text;

// An empty piece gives the null character, which is neither a letter nor a number, so the callers
// need no test of their own.
char32_t firstScalarOf(std::string_view grapheme) { return text::firstScalar(grapheme).value_or(U'\0'); }

bool isNumberCharacter(std::string_view grapheme) { return text::isNumber(firstScalarOf(grapheme)); }

bool isClauseBreak(std::string_view grapheme) { return grapheme == "," || grapheme == ";" || grapheme == ":"; }

// Whitespace other than newlines (space separators and the tab) at both ends.
std::string trimSpaces(std::string_view value) { return text::trimmed(value, text::CharacterSet::whitespaces()); }

// Splits at the plain space alone and drops empty pieces: "a  b" gives "a" and "b". When no space
// is left, the end is set to the text's size and start moves one past it, which ends the loop.
std::vector<std::string> spaceWords(std::string_view value) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(' ', start), value.size());
        if (end > start) words.emplace_back(value.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// Joins the half-open range from begin to end with single spaces; an empty range gives an empty
// string.
std::string joined(const std::vector<std::string>& words, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += (i > begin ? " " : "") + words[i];
    return out;
}

// Entries are lower case and without the period, because splitSentences() looks up the lower-cased
// word before it. Any language other than french24L uses the English list.
const std::set<std::string, std::less<>>& abbreviations(PocketTtsLanguage language) {
    static const std::set<std::string, std::less<>> english = {
        "dr",  "mr",   "mrs",  "ms",   "prof", "sr",     "jr",   "st",  "vs",  "etc", "inc", "ltd",
        "co",  "corp", "dept", "univ", "govt", "approx", "avg",  "est", "gen", "gov", "hon", "sgt",
        "cpl", "pvt",  "capt", "lt",   "col",  "maj",    "cmdr", "adm", "rev", "sen", "rep"};
    static const std::set<std::string, std::less<>> french = {
        "m",   "mm",  "mme",  "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr",   "prs", "me",
        "mes", "st",  "ste",  "sts",  "stes", "etc",   "cf",   "ibid",  "op",  "cit", "ndlr", "nb",  "p",
        "pp",  "vol", "chap", "tome", "fig",  "av",    "bd",   "bld",   "rte", "no",  "nos"};
    return language == PocketTtsLanguage::french24L ? french : english;
}

std::int64_t tokenCount(std::string_view value, const ChunkBudget& budget) {
    return static_cast<std::int64_t>(budget.tokenizer.encode(value).size());
}

// Whether a text the model would see fits the token budget and, with the
// voice, the cache together with the frames it needs.
bool normalizedFits(std::string_view normalized, const ChunkBudget& budget) {
    // The token budget is tested first, then the cache. Example: 50 tokens, a voice of 126
    // positions and 20 words needing (20 x 0.5 + 2) x 12.5 = 150 frames make 326 of 512, which
    // fits. With no voice position known, the token budget alone decides.
    const std::int64_t tokens = tokenCount(normalized, budget);
    if (tokens > budget.maxTokens) return false;
    if (!budget.voiceCachePosition) return true;
    return tokens + *budget.voiceCachePosition + estimateRequiredCacheFrames(normalized) <= kCacheCapacity;
}

// Measures the text in its normalized form, since the added period and the padding of a short text
// cost tokens too.
bool fits(std::string_view candidate, const ChunkBudget& budget) {
    return normalizedFits(normalizeText(candidate, false, budget.language).text, budget);
}

}  // namespace

// Keeps at least one token and one further position free. A voice at 126 allows 512 - 1 - 126 =
// 385 tokens and one at 510 allows a single token; at 511 nothing useful is left, so it throws.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t position) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (position < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    if (position <= kCacheCapacity - 2) return std::min(requested, kCacheCapacity - 1 - position);
    throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(position) +
                                           " of 512 cache positions, leaving too little room for generation");
}

std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    // A prompt is preceded by one start row, so 125 prompt rows take 126 positions. With no prompt
    // there is no start row either, and the result is 0.
    if (!voice.cacheSnapshot) return voice.promptLength > 0 ? voice.promptLength + 1 : 0;
    const auto& layers = voice.cacheSnapshot->layers;
    if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
    // Layers may report different offsets; the largest is used, so the room left for text is not
    // overestimated.
    std::int64_t largest = layers.front().offset;
    for (const auto& layer : layers) largest = std::max(largest, layer.offset);
    return largest;
}

// Ten words give (5 + 2) x 12.5 = 87.5, rounded up to 88. Rounding up errs on the side of
// reserving too much cache. A text with no words still gives 25.
std::int64_t estimateRequiredCacheFrames(std::string_view value) {
    const double words = double(text::splitAtWhitespace(value).size());
    return std::max<std::int64_t>(1, std::int64_t(std::ceil((words * 0.5 + 2.0) * 12.5)));
}

std::int64_t estimateMaxFrames(std::string_view value) {
    return std::int64_t((double(spaceWords(value).size()) + 2.0) * 12.5);
}

// Brings text to the plain form that the later splitting relies on: straight quotes and single
// spaces. Without the single spaces, the comparisons with " " further down would miss tabs and
// newlines.
std::string cleanText(std::string_view value, PocketTtsLanguage language) {
    std::string out = text::trimmed(value);
    out = text::replacingAll(text::replacingAll(out, "\u2018", "'"), "\u2019", "'");
    out = text::replacingAll(text::replacingAll(out, "\u201C", "\""), "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        out = text::replacingAll(text::replacingAll(out, "\u00AB", "\""), "\u00BB", "\"");
        out = text::replacingAll(text::replacingAll(out, "\u00A0", " "), "\u202F", " ");
    }
    // Every run of whitespace (newlines included) becomes one space.
    std::string collapsed;
    // Set by the first white space of a run, so the rest of it adds nothing: a space, a newline
    // and a tab between two words become one space.
    bool inSpace = false;
    text::forEachScalar(out, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        if (text::isWhiteSpace(scalar)) {
            if (!inSpace) collapsed += ' ';
            inSpace = true;
            return;
        }
        inSpace = false;
        // Copies the character's original bytes, so letters of several bytes pass through
        // unchanged.
        collapsed.append(out, begin, end - begin);
    });
    return collapsed;
}

// Builds the text the model sees. As a sentence of its own, "hello, world," loses its last comma,
// gains a capital and a period and becomes "Hello, world."; a mid-sentence piece is just cleaned,
// since a capital or period would turn a continuation into a new sentence.
NormalizedText normalizeText(std::string_view value, bool isMidSentence, PocketTtsLanguage language) {
    std::string out = cleanText(value, language);
    if (!isMidSentence) {
        while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':')) out.pop_back();
        // Removing the punctuation can bare a space, as in "yes ,", and the period must not follow
        // a space.
        out = trimSpaces(out);
        if (!out.empty()) {
            // The first character alone, without splitting the whole text.
            const std::string first = out.substr(0, text::nextCharacterBoundary(out, 0));
            // The rest is cut by the length of the original first character, because its capital
            // may take a different number of bytes.
            if (text::isLetter(firstScalarOf(first))) out = text::uppercased(first) + out.substr(first.size());
        }
        // A text made of nothing but commas is empty by now and gets no period.
        if (!out.empty() && out.back() != '.' && out.back() != '!' && out.back() != '?') out += '.';
    }
    NormalizedText result{out, int(PocketTtsConstants::longTextExtraFrames)};
    // A short sentence is padded in front with eight spaces and gets its own number of frames
    // after the end of speech. The words are counted before the padding goes in.
    if (!isMidSentence &&
        static_cast<std::int64_t>(spaceWords(out).size()) < PocketTtsConstants::shortTextWordThreshold) {
        result.text = std::string(8, ' ') + out;
        result.framesAfterEos = int(PocketTtsConstants::shortTextPadFrames);
    }
    return result;
}

std::vector<std::string> splitSentences(std::string_view value, PocketTtsLanguage language) {
    const auto& known = abbreviations(language);
    const auto spaces = text::CharacterSet::whitespaces();
    // The characters are views into value, and flush() builds a sentence from the addresses of its
    // first and last one, so value must stay alive and unchanged throughout.
    const auto characters = text::graphemes(value);
    std::vector<std::string> sentences;
    std::size_t start = 0;    // the first character of the sentence being read
    std::size_t content = 0;  // its first character that is not all white space
    const auto flush = [&](std::size_t end) {
        if (end > start) {
            const char* begin = characters[start].data();
            std::string sentence =
                trimSpaces(std::string_view(begin, characters[end - 1].data() + characters[end - 1].size() - begin));
            if (!sentence.empty()) sentences.push_back(std::move(sentence));
        }
        // Moves on even when the stretch was blank and gave no sentence, so the next one never
        // includes it again.
        start = content = end;
    };
    // The word before the period at `at`: the characters back to the space
    // before it, without the sentence's leading white space. One pass in
    // all: a word is looked at again only when it is a short abbreviation
    // or initial, since any other word ends the sentence (decimals are
    // known from the next character before any word is looked at).
    const auto wordBefore = [&](std::size_t at) {
        while (content < at && spaces.containsAll(characters[content])) ++content;
        // Spaces directly before the period are passed over, so "Dr ." still finds "Dr".
        std::size_t end = at;
        while (end > start && characters[end - 1] == " ") --end;
        std::size_t begin = end;
        while (begin > start && characters[begin - 1] != " ") --begin;
        std::string word;
        for (std::size_t k = begin; k < end; ++k) word += characters[k];
        if (begin > content) return word;
        // Only white space comes before the word: trim it, and let the period
        // stop the trimming at the word's end.
        word = trimSpaces(word + ".");
        word.pop_back();
        return word;
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string_view character = characters[i];
        if (character != "." && character != "!" && character != "?") continue;
        base::checkCancellation();
        if (character == ".") {
            // In "3.14" a number follows the period, so it does not end a sentence.
            const bool decimal = i + 1 < characters.size() && isNumberCharacter(characters[i + 1]);
            if (decimal) continue;
            const std::string last = wordBefore(i);
            // "Dr. Smith" stays whole because "dr" is in the list, and "J. Smith" because one
            // capital letter is taken for an initial. The same rule means that a sentence ending
            // in "etc." runs on into the next.
            const bool abbreviation = known.contains(text::lowercased(last));
            const auto lastCharacters = text::graphemes(last);
            const bool initial =
                lastCharacters.size() == 1 &&
                text::generalCategory(firstScalarOf(lastCharacters.front())) == text::GeneralCategory::uppercaseLetter;
            if (abbreviation || initial) continue;
        }
        // One past the mark, so the sentence keeps its own closing punctuation.
        flush(i + 1);
    }
    // Text after the last mark has no closing punctuation but is still a sentence to be spoken.
    flush(characters.size());
    return sentences;
}

// The mark stays with the clause before it: "Well, 1,000 people; go" gives "Well,", "1,000
// people;" and "go".
std::vector<std::string> splitAtClauseBoundaries(std::string_view value) {
    const auto characters = text::graphemes(value);
    std::vector<std::string> clauses;
    std::string buffer;
    const auto flush = [&] {
        std::string clause = trimSpaces(buffer);
        if (!clause.empty()) clauses.push_back(std::move(clause));
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        buffer += characters[i];
        if (!isClauseBreak(characters[i])) continue;
        base::checkCancellation();
        // A comma with a number on both sides belongs to the figure, as in 1,000. The bounds are
        // tested first, so a comma at either end of the text is an ordinary break.
        const bool thousands = characters[i] == "," && i > 0 && i + 1 < characters.size() &&
                               isNumberCharacter(characters[i - 1]) && isNumberCharacter(characters[i + 1]);
        if (!thousands) flush();
    }
    flush();
    return clauses;
}

// Fills each piece with as many words as fit and then starts the next. A single word is returned
// as it is, even when it is over the budget, because there is no smaller unit to cut at.
std::vector<std::string> splitAtWordBoundaries(std::string_view value, const ChunkBudget& budget) {
    const auto words = spaceWords(value);
    if (words.size() < 2) return {std::string(value)};
    std::vector<std::string> pieces;
    std::vector<std::string> run;
    for (const auto& word : words) {
        // Each word tokenizes the run again: a long clause is read for seconds.
        base::checkCancellation();
        std::vector<std::string> candidate = run;
        candidate.push_back(word);
        // The first word of a run is accepted even if it does not fit; otherwise an empty piece
        // would be stored and the long word would still be left.
        if (fits(joined(candidate, 0, candidate.size()), budget) || run.empty()) {
            run = std::move(candidate);
            continue;
        }
        pieces.push_back(joined(run, 0, run.size()));
        run = {word};
    }
    if (!run.empty()) pieces.push_back(joined(run, 0, run.size()));
    // A lone last word borrows the previous piece's last word when both still fit.
    if (pieces.size() > 1 && spaceWords(pieces.back()).size() == 1) {
        // For example "a b c" and "d" become "a b" and "c d", which avoids speaking one word
        // alone. The previous piece must have two words or more, or it would be left empty.
        const auto previous = spaceWords(pieces[pieces.size() - 2]);
        if (previous.size() > 1) {
            const std::string newPrevious = joined(previous, 0, previous.size() - 1);
            const std::string newLast = previous.back() + " " + pieces.back();
            if (fits(newPrevious, budget) && fits(newLast, budget)) {
                pieces[pieces.size() - 2] = newPrevious;
                pieces.back() = newLast;
            }
        }
    }
    return pieces;
}

// Joins clauses again while the result fits, so a sentence is cut at as few commas as this greedy
// pass allows. A clause that is too long by itself is cut between words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const ChunkBudget& budget) {
    std::vector<std::string> pieces;
    std::string current;
    for (const auto& clause : splitAtClauseBoundaries(sentence)) {
        base::checkCancellation();
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fits(candidate, budget)) {
            current = candidate;
            continue;
        }
        if (!current.empty()) pieces.push_back(current);
        current.clear();
        if (fits(clause, budget)) {
            current = clause;
        } else {
            // Word pieces are stored at once and current stays empty, so the clause after a long
            // one begins a new piece.
            for (auto& piece : splitAtWordBoundaries(clause, budget)) pieces.push_back(std::move(piece));
        }
    }
    if (!current.empty()) pieces.push_back(current);
    // A blank sentence yields no clause; giving it back keeps the result from being empty.
    if (pieces.empty()) pieces.emplace_back(sentence);
    return pieces;
}

// Cuts in two passes: first into sentences, or parts of those that are too long, then merging
// neighbours up to the preferred size. The result holds at least one chunk, even for an empty
// text.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view value, const ChunkBudget& budget,
                                             std::optional<std::int64_t> preferredMaxTokens) {
    // The preferred size can lower the target but never raise it above the hard budget.
    const std::int64_t preferred =
        preferredMaxTokens ? std::min(budget.maxTokens, *preferredMaxTokens) : budget.maxTokens;
    const std::string cleaned = cleanText(value, budget.language);
    if (tokenCount(cleaned, budget) <= preferred && fits(cleaned, budget)) return {{cleaned, false}};

    std::vector<TextChunk> pieces;
    for (const auto& sentence : splitSentences(cleaned, budget.language)) {
        base::checkCancellation();
        // Tested against the hard budget, not the preferred size: a sentence between the two is
        // kept whole, as the preferred size limits merging and not sentences.
        if (fits(sentence, budget)) {
            pieces.push_back({sentence, false});
            continue;
        }
        const auto parts = splitOversizedSentence(sentence, budget);
        // The first part begins the sentence and is normalized as its start; the parts after it
        // are marked as continuations.
        for (std::size_t i = 0; i < parts.size(); ++i) pieces.push_back({parts[i], i > 0});
    }
    if (pieces.empty()) return {{cleaned, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = pieces.front();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        base::checkCancellation();
        const TextChunk& piece = pieces[i];
        const std::string merged = current.text + " " + piece.text;
        // Pieces with different flags stay apart, because one normalization has to serve the whole
        // chunk. With a preferred size of 50, sentences of about 20, 25 and 30 tokens give two
        // chunks: the first two together and the third alone.
        bool merge = current.isMidSentence == piece.isMidSentence && tokenCount(merged, budget) <= preferred;
        // Merging also needs more frames, so the joined text is tested against the cache in the
        // very form its flag will give it.
        if (merge) merge = normalizedFits(normalizeText(merged, current.isMidSentence, budget.language).text, budget);
        if (merge) {
            current.text = merged;
        } else {
            chunks.push_back(std::move(current));
            current = piece;
        }
    }
    // The loop stores a chunk when the next one begins, so the last is still held here.
    chunks.push_back(std::move(current));
    return chunks;
}

}  // namespace ossavin::PocketTtsSynthesizer
