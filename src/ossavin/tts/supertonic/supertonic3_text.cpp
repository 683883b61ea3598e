/*
 * Cuts text into pieces the models can take and turns each piece into a fixed-length row of ids
 * with a mask. chunk measures in characters and splits by paragraph, sentence, comma and word in
 * turn, whereas splitToFit measures the code points left after preprocess has rewritten and tagged
 * the text. The two measures differ, so a chunk within its limit can still be too long for a row.
 * encode cuts such a row without an error, so text has to go through splitToFit first if nothing
 * may be lost. The id table is loaded once and then shared, unchanged, by copies of the processor.
 */
#include "ossavin/tts/supertonic/supertonic3_text.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "base/concurrency/cancellation.h"
#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/supertonic/supertonic3_types.h"

namespace ossavin {

namespace {

namespace C = Supertonic3Constants;
using base::text::trimmed;

// Entries include their final full stop and are matched by case at the end of a sentence
// candidate. The array size must equal the number of entries: a larger one would add empty
// strings, which match every ending, and no sentence would be split any more.
constexpr std::array<std::string_view, 21> kAbbreviations{"Dr.", "Mr.",   "Mrs.", "Ms.",   "Prof.", "Sr.",  "Jr.",
                                                          "St.", "Ave.",  "Rd.",  "Blvd.", "Dept.", "Inc.", "Ltd.",
                                                          "Co.", "Corp.", "etc.", "vs.",   "i.e.",  "e.g.", "Ph.D."};
// The first window splitToFit weighs: more than the characters of a row
// take in most scripts.
constexpr std::size_t kFirstWindowBytes = 4 * Supertonic3Constants::textTFixed;
// Derived from the list, 5 bytes for entries such as "Prof.", so that splitSentences still looks
// at enough text when a longer entry is added.
constexpr std::size_t kLongestAbbreviationBytes = std::ranges::max(kAbbreviations, {}, &std::string_view::size).size();

// Each pattern is built once; they are immutable and shared by all threads.
const base::text::Regex& paragraphBreak() {
    // \s also matches line breaks, so several blank lines in a row make one break and not a series
    // of empty paragraphs.
    static const base::text::Regex regex("\\n\\s*\\n");
    return regex;
}

const base::text::Regex& sentenceEnd() {
    // White space must follow the mark, so "3.14" stays whole. The group holds the mark itself,
    // which splitSentences needs to rebuild an abbreviation's ending.
    static const base::text::Regex regex("([.!?])\\s+");
    return regex;
}

const base::text::Regex& whiteSpaceRun() {
    static const base::text::Regex regex("\\s+");
    return regex;
}

const base::text::Regex& closingMark() {
    // Tested against the end of the text only. preprocess adds a full stop when nothing here
    // matches, so a mark left out of this set would get a second one after it.
    static const base::text::Regex regex(
        "[.!?;:,'\"\\u201C\\u201D\\u2018\\u2019)\\]}\\u2026\\u3002\\u300D\\u300F\\u3011\\u3009\\u300B\\u203A\\u00BB]$");
    return regex;
}

// The number of characters of text, counted no further than limit + 1: a
// piece is only ever weighed against the chunk length, and a long one is
// not walked whole to find it too long.
std::size_t charactersUpTo(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size() && count <= limit; ++count)
        at = base::text::nextCharacterBoundary(text, at);
    // The result is exact up to limit; limit + 1 means "more than that", so callers may compare it
    // with the limit but not use it as a length.
    return count;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Pieces between the matches of a pattern; the text itself when none. A
// long text has many: its task may stop between them.
std::vector<std::string> splitAt(std::string_view text, const base::text::Regex& pattern) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    pattern.forEachMatch(text, [&](const base::text::RegexMatch& match) {
        base::checkCancellation();
        pieces.emplace_back(text.substr(start, match.byteRange().begin - start));
        start = match.byteRange().end;
    });
    // The end of the text is added unless a match reached it. "a b" gives "a" and "b", "a " gives
    // just "a", but " a" gives an empty piece and then "a", so callers have to skip empty pieces.
    // Text without a match comes back as one piece, even when empty.
    if (pieces.empty() || start < text.size()) pieces.emplace_back(text.substr(start));
    return pieces;
}

// Ordered from coarse to fine. pack moves one step down for a piece that is too long, and as words
// is the last step, its recursion goes at most three levels deep.
enum class Level { sentences, commas, words };

// Sentence pieces keep their mark and the white space after it, while comma and word pieces lose
// their separator, which pack puts back between the pieces it joins.
std::vector<std::string> piecesOf(std::string_view text, Level level) {
    switch (level) {
        case Level::sentences: return Supertonic3TextChunker::splitSentences(text);
        case Level::commas: {
            std::vector<std::string> pieces;
            std::size_t start = 0;
            for (std::size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1) {
                pieces.emplace_back(text.substr(start, comma - start));
            }
            // The part after the last comma, or the whole text when it has none.
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        case Level::words: break;
    }
    return splitAt(text, whiteSpaceRun());
}

// Packs the pieces of one level greedily into chunks of at most maxLen
// characters; a piece that alone is too long goes to the next finer level
// (a single over-long word stays whole).
void pack(std::string_view text, std::size_t maxLen, Level level, std::vector<std::string>& chunks) {
    const std::string separator = level == Level::commas ? ", " : " ";
    // Both separators are plain ASCII, so their byte size is also their number of characters.
    const std::size_t separatorLength = separator.size();
    std::string current;
    std::size_t currentLength = 0;
    // Resets the length together with the text, because the two must describe the same chunk when
    // the next piece is weighed.
    const auto flush = [&] {
        std::string done = trimmed(current);
        if (!done.empty()) chunks.push_back(std::move(done));
        current.clear();
        currentLength = 0;
    };
    for (const auto& raw : piecesOf(text, level)) {
        base::checkCancellation();
        std::string piece = trimmed(raw);
        if (piece.empty()) continue;
        // Capped at maxLen + 1, which is enough here: a longer piece either goes to a finer level
        // or, as a single word, leaves no room for a neighbour.
        const std::size_t length = charactersUpTo(piece, maxLen);
        // The text gathered so far is flushed first, or it would land after the parts of the long
        // piece. The deeper call keeps its own current chunk, so its last part is not joined with
        // the piece that follows.
        if (length > maxLen && level != Level::words) {
            flush();
            pack(piece, maxLen, level == Level::sentences ? Level::commas : Level::words, chunks);
        } else if (!current.empty() && currentLength + separatorLength + length > maxLen) {
            // The separator counts too. With maxLen 12, "One two." (8) and "Go on." (6) would make
            // 8 + 1 + 6 = 15, so the second starts a new chunk.
            chunks.push_back(std::move(current));
            current = std::move(piece);
            currentLength = length;
        } else if (!current.empty()) {
            current += separator + piece;
            currentLength += separatorLength + length;
        } else {
            current = std::move(piece);
            currentLength = length;
        }
    }
    // Emits the last chunk, which no later piece would push out.
    flush();
}

// Goes through the text once from left to right and does not look at its own replacements again,
// so four quotes halved to two stay two until the next call. `from` must not be empty: an empty
// match at 0 would leave start where it is and the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(from, start)) != std::string::npos; start = found + from.size()) {
        out.append(text, start, found - start);
        out += to;
    }
    // start moves past 0 with the first match, so 0 here means nothing was found and the text is
    // returned without a copy.
    if (start == 0) return text;
    out.append(text, start);
    return out;
}

bool isRemovedSymbol(char32_t c) {
    // Both ends of a range belong to it. The last pair holds the regional indicator letters, which
    // form flags in twos.
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F700, 0x1F7FF}, {0x1F800, 0x1F9FF},
        {0x1FA00, 0x1FAFF}, {0x2600, 0x26FF},   {0x2700, 0x27BF},   {0x1F1E6, 0x1F1FF}};
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// Measures what encode will see, tags included: "en" alone adds 9 code points, 4 for <en> and 5
// for </en>. Each call preprocesses the whole text again, so its cost grows with the text's
// length.
std::size_t taggedLength(std::string_view text, std::string_view lang) {
    return base::text::scalars(Supertonic3UnicodeProcessor::preprocess(text, lang)).size();
}

}  // namespace

std::vector<std::string> Supertonic3TextChunker::splitParagraphs(std::string_view text) {
    return splitAt(text, paragraphBreak());
}

// Looks at each mark followed by white space and ends a sentence there unless an abbreviation
// stands before it. "Dr. Lee left. He ran." gives "Dr. Lee left. " and "He ran.": the first full
// stop is passed over, and the last has no white space after it, so it is part of the remainder.
std::vector<std::string> Supertonic3TextChunker::splitSentences(std::string_view text) {
    std::vector<std::string> sentences;
    std::size_t start = 0;
    sentenceEnd().forEachMatch(text, [&](const base::text::RegexMatch& match) {
        base::checkCancellation();
        const auto range = match.byteRange();
        // Only the end of the sentence so far can be an abbreviation: the
        // whole of it, which grows with every abbreviation, is not copied.
        std::string_view before = text.substr(start, range.begin - start);
        while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
        // Takes the last few bytes before the mark and adds the mark. The cut may fall inside a
        // multi-byte character, which does no harm, as the endings are compared byte by byte.
        const std::string candidate =
            std::string(before.substr(before.size() - std::min(before.size(), kLongestAbbreviationBytes))) +
            match[1].text;
        if (std::any_of(kAbbreviations.begin(), kAbbreviations.end(),
                        [&](std::string_view abbreviation) { return endsWith(candidate, abbreviation); })) {
            // start is left where it was, so the sentence goes on through the abbreviation to the
            // next mark.
            return;
        }
        // The white space after the mark goes with the sentence, so the pieces joined together
        // give back the text exactly.
        sentences.emplace_back(text.substr(start, range.end - start));
        start = range.end;
    });
    if (sentences.empty() || start < text.size()) sentences.emplace_back(text.substr(start));
    return sentences;
}

// Paragraphs are kept apart even when two short ones would fit in one chunk. The chunks come out
// trimmed and in text order, each within maxLen characters except for a single word that is longer
// by itself.
std::vector<std::string> Supertonic3TextChunker::chunk(std::string_view text, std::size_t maxLen) {
    std::vector<std::string> chunks;
    const std::string whole = trimmed(text);
    if (whole.empty()) return chunks;
    for (const auto& raw : splitParagraphs(whole)) {
        std::string paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        // A paragraph that fits is kept as written, with its inner line breaks; one that does not
        // is rebuilt by pack with single separators between the pieces.
        if (charactersUpTo(paragraph, maxLen) <= maxLen) {
            chunks.push_back(std::move(paragraph));
        } else {
            pack(paragraph, maxLen, Level::sentences, chunks);
        }
    }
    return chunks;
}

// The table is held as shared and const, so copying a processor copies a pointer and not the
// table, and no copy can change it for the others.
Supertonic3UnicodeProcessor::Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer)
    : indexer_(std::make_shared<const std::vector<std::int64_t>>(std::move(indexer))) {}

// Reads a JSON array in which the entry at position i is the id for code point i. Failures to
// read, to parse or to accept an entry are reported as unicodeIndexerLoadFailed.
Supertonic3UnicodeProcessor Supertonic3UnicodeProcessor::load(const std::filesystem::path& path) {
    std::optional<std::string> text;
    try {
        // The size limit applies before parsing, so an oversized file is not processed at all.
        text = base::fs::readRegularFile(path, C::maxIndexerBytes);
    } catch (const std::exception& error) {
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.what());
    }
    if (!text) throw Supertonic3Error::unicodeIndexerLoadFailed("no such file at " + path.string());
    // Read as parser events: a tree of a large array would take many times
    // the file.
    struct ArrayEvents : base::json::EventHandler {
        std::vector<std::int64_t> indexer;
        // The path's length is the depth: 0 is the document itself, which must be an array, and 1
        // is an entry of that array. Deeper values are passed over here, because enter already
        // handles the container around them.
        void scalar(const base::json::CodingPath& path, base::json::Value& item) override {
            if (path.empty()) throw Supertonic3Error::unicodeIndexerLoadFailed("not a JSON array");
            if (path.size() == 1) add(item);
        }
        void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
            if (path.empty() && kind != base::json::Value::Kind::array)
                throw Supertonic3Error::unicodeIndexerLoadFailed("not a JSON array");
            // A nested array or object also takes up a position. Passing it to add, instead of
            // skipping it, keeps later entries from moving to the wrong code point unnoticed.
            if (path.size() == 1) add(base::json::Value());
        }
        void leave(const base::json::CodingPath&, base::json::Value::Kind) override {}
        void add(const base::json::Value& item) {
            const std::size_t i = indexer.size();
            // Checked before the entry is stored, so the table's memory is bounded while the file
            // is still being read.
            if (i >= C::maxIndexerEntries)
                throw Supertonic3Error::unicodeIndexerLoadFailed("more than " + std::to_string(C::maxIndexerEntries) +
                                                                 " entries");
            // The parser reports some integers as unsigned. Those are accepted up to the signed
            // maximum; 9223372036854775808 is one too many and would change its value in the cast
            // below.
            const bool fits = item.kind() == base::json::Value::Kind::integer ||
                              (item.kind() == base::json::Value::Kind::unsignedInteger &&
                               item.asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
            if (!fits)
                throw Supertonic3Error::unicodeIndexerLoadFailed("entry " + std::to_string(i) +
                                                                 " is not a 64-bit signed integer");
            indexer.push_back(item.kind() == base::json::Value::Kind::integer
                                  ? item.asInt64()
                                  : static_cast<std::int64_t>(item.asUInt64()));
        }
    } events;
    try {
        base::json::parseEvents(*text, events);
    } catch (const base::json::DecodingError&) {
        // The parser's own text quotes the file.
        throw Supertonic3Error::unicodeIndexerLoadFailed("not valid JSON");
    }
    // An empty array is accepted and gives an empty table, with which encode maps every character
    // to -1.
    std::vector<std::int64_t> indexer = std::move(events.indexer);
    return Supertonic3UnicodeProcessor(std::move(indexer));
}

// Normalises, drops symbols, rewrites punctuation, tidies white space and adds the language tags,
// in that order. The length can change either way, which is why splitToFit measures the result and
// not the input.
std::string Supertonic3UnicodeProcessor::preprocess(std::string_view input, std::string_view lang) {
    std::u32string kept;
    // NFKD takes composed characters apart, so "é" becomes "e" and a combining accent, two code
    // points. It also replaces compatibility forms, such as the "fi" ligature by two letters.
    for (const char32_t c : base::text::scalars(base::text::normalized(input, base::text::NormalizationForm::nfkd))) {
        if (!isRemovedSymbol(c)) kept.push_back(c);
    }
    std::string text = base::text::fromScalars(kept);
    // The order matters, as each row works on the result of those before it. "a_,b" first becomes
    // "a ,b" and then "a,b"; with the " ," row ahead of the "_" row, the space would stay.
    static constexpr std::pair<std::string_view, std::string_view> rewrites[] = {{"\u2013", "-"},
                                                                                 {"\u2011", "-"},
                                                                                 {"\u2014", "-"},
                                                                                 {"_", " "},
                                                                                 {"\u201C", "\""},
                                                                                 {"\u201D", "\""},
                                                                                 {"\u2018", "'"},
                                                                                 {"\u2019", "'"},
                                                                                 {"\u00B4", "'"},
                                                                                 {"`", "'"},
                                                                                 {"[", " "},
                                                                                 {"]", " "},
                                                                                 {"|", " "},
                                                                                 {"/", " "},
                                                                                 {"#", " "},
                                                                                 {"\u2192", " "},
                                                                                 {"\u2190", " "},
                                                                                 {"\u2665", ""},
                                                                                 {"\u2606", ""},
                                                                                 {"\u2661", ""},
                                                                                 {"\u00A9", ""},
                                                                                 {"\\", ""},
                                                                                 {"@", " at "},
                                                                                 {"e.g.,", "for example, "},
                                                                                 {"i.e.,", "that is, "},
                                                                                 {" ,", ","},
                                                                                 {" .", "."},
                                                                                 {" !", "!"},
                                                                                 {" ?", "?"},
                                                                                 {" ;", ";"},
                                                                                 {" :", ":"},
                                                                                 {" '", "'"}};
    for (const auto& [from, to] : rewrites) text = replaced(std::move(text), from, to);
    // One pass only halves a run of marks, so it is repeated until no pair is left: four quotes
    // become two, then one. Each pass shortens the text, so the loop ends.
    for (const std::string_view doubled : {"\"\"", "''", "``"}) {
        while (text.find(doubled) != std::string::npos) text = replaced(std::move(text), doubled, doubled.substr(1));
    }
    // Comes after the rewrites because many of them put in spaces, and before the check below,
    // which looks at the very last character.
    text = trimmed(whiteSpaceRun().replacingMatches(text, " "));
    // "Hello" becomes "Hello.", while text that is empty by now gets no full stop.
    if (!text.empty() && !closingMark().isMatch(text)) text += '.';
    // With "en", "Hello" ends up as <en>Hello.</en>, 15 code points. Empty text still gives both
    // tags, so its row in encode is not blank.
    return "<" + std::string(lang) + ">" + text + "</" + std::string(lang) + ">";
}

// The result is indexed by text, then by a middle dimension of size 1, then by position: length 3
// with maxLen 5 gives {{{1, 1, 1, 0, 0}}}. The middle dimension matches the {1, 1, textTFixed}
// tensor that the synthesizer builds.
std::vector<std::vector<std::vector<float>>> Supertonic3UnicodeProcessor::mask(const std::vector<std::int64_t>& lengths,
                                                                               std::int64_t maxLen) {
    std::vector<std::vector<std::vector<float>>> rows;
    for (const auto length : lengths) {
        std::vector<float> row(static_cast<std::size_t>(std::max<std::int64_t>(maxLen, 0)), 0.0f);
        std::fill_n(row.begin(), std::clamp<std::int64_t>(length, 0, maxLen), 1.0f);
        rows.push_back({std::move(row)});
    }
    return rows;
}

// Gives one id row and one mask row per text, in the order of the texts. An unsupported language
// anywhere in the list throws, and the rows already built are dropped.
Supertonic3UnicodeProcessor::Encoding Supertonic3UnicodeProcessor::encode(
    const std::vector<std::string>& texts, const std::vector<std::string>& languages) const {
    if (texts.size() != languages.size()) throw std::invalid_argument("one language code is needed per text");
    Encoding encoding;
    std::vector<std::int64_t> lengths;
    for (std::size_t t = 0; t < texts.size(); ++t) {
        const auto& lang = languages[t];
        // Checked before preprocess, which writes the code into the tags as it stands.
        if (std::find(C::availableLanguages.begin(), C::availableLanguages.end(), lang) ==
            C::availableLanguages.end()) {
            throw Supertonic3Error::unsupportedLanguage(lang);
        }
        const std::u32string scalars = base::text::scalars(preprocess(texts[t], lang));
        // Code points beyond textTFixed are dropped from the end, and the closing tag is the first
        // to go.
        const std::size_t length = std::min<std::size_t>(scalars.size(), C::textTFixed);
        // Padding is 0, a value the table may hold as well, so it is the mask that tells padding
        // from text.
        std::vector<std::int64_t> row(C::textTFixed, 0);
        for (std::size_t i = 0; i < length; ++i) {
            const auto value = static_cast<std::size_t>(scalars[i]);
            // A code point past the end of the table becomes -1 instead of reading outside it.
            row[i] = value < indexer_->size() ? (*indexer_)[value] : -1;
        }
        encoding.ids.push_back(std::move(row));
        lengths.push_back(static_cast<std::int64_t>(length));
    }
    encoding.mask = mask(lengths, C::textTFixed);
    return encoding;
}

// Takes one piece at a time from the front of the text: finds a window that is too long, searches
// it for a prefix that fits, moves the cut back to white space if it can, and goes on with the
// rest. Blank input gives no pieces.
std::vector<std::string> Supertonic3UnicodeProcessor::splitToFit(std::string_view chunk, std::string_view lang) {
    const auto fits = [&](std::string_view text) { return taggedLength(text, lang) <= C::textTFixed; };
    const auto whiteSpaces = base::text::CharacterSet::whitespacesAndNewlines();
    std::vector<std::string> pieces;
    // rest and the windows are views into this string, so it must stay alive and unchanged until
    // the loop ends.
    const std::string whole = trimmed(chunk);
    std::string_view rest = whole;
    while (!rest.empty()) {
        // One over-long word can be the whole of a long text: its task may
        // stop between pieces.
        base::checkCancellation();
        // The characters of a window at the start of the rest, doubled
        // until it no longer fits: a piece costs about its own length,
        // not the length of the rest.
        std::vector<std::size_t> bounds;
        // Ends the window on a character boundary, so that no character is weighed in part. The
        // loop ends because doubling reaches the whole rest, which either fits and is the last
        // piece, or does not and is searched.
        for (std::size_t windowBytes = kFirstWindowBytes;; windowBytes *= 2) {
            const std::string_view window = rest.substr(
                0, windowBytes >= rest.size() ? rest.size() : base::text::nextCharacterBoundary(rest, windowBytes - 1));
            if (!fits(window)) {
                bounds = base::text::graphemeBoundaries(window);
                break;
            }
            if (window.size() == rest.size()) {
                pieces.emplace_back(rest);
                return pieces;
            }
        }
        // bounds holds byte offsets, so prefix(count) is the first count characters of rest. It is
        // valid only until rest is moved forward below.
        const auto prefix = [&](std::size_t count) { return rest.substr(0, bounds[count]); };
        // The longest prefix of whole characters that fits: fits(lo), !fits(hi).
        std::size_t lo = 0;
        // hi starts at the whole window, just found not to fit, and lo at the empty prefix, which
        // is taken to fit without a test.
        std::size_t hi = bounds.size() - 1;
        // Each test halves the gap, so a window of 1024 characters takes 10 tests. lo moves to
        // counts that fit and hi to counts that do not, so the two end up side by side.
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            (fits(prefix(mid)) ? lo : hi) = mid;
        }
        // Not even the first character fits beside the tags. Without this throw the cut would be
        // 0, rest would not shrink and the outer loop would not end.
        if (lo == 0) {
            throw Supertonic3Error::textTooLong(static_cast<std::int64_t>(taggedLength(prefix(1), lang)),
                                                C::textTFixed);
        }
        // Prefer ending at a word boundary inside the part that fits.
        std::size_t cut = lo;
        // Walks back from the cut to the nearest white space and stops before it. In "hello world
        // again" with lo = 10, character 6 is the space, so the cut becomes 5 and the piece is
        // "hello". Without white space the cut stays at lo, inside the word. As i stays above 1, a
        // piece keeps at least one character.
        for (std::size_t i = lo; i > 1; --i) {
            const auto character = base::text::firstScalar(rest.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
            if (character && base::text::isWhiteSpace(*character)) {
                // Tested again and not assumed, because preprocess rewrites each prefix by itself
                // and may add a full stop to this one.
                if (fits(prefix(i - 1))) cut = i - 1;
                break;
            }
        }
        pieces.push_back(trimmed(prefix(cut)));
        // Comes after the piece has been copied, since prefix reads from rest. cut is at least 1,
        // so each round makes progress.
        rest.remove_prefix(bounds[cut]);
        // The rest's leading white space goes, as trimming it would take it.
        while (!rest.empty()) {
            // Stops at the first character that is not white space, so the next piece starts with
            // text and a rest of nothing but white space ends the outer loop without an empty
            // piece.
            const auto decoded = base::text::decodeScalar(rest, 0);
            if (!whiteSpaces.contains(decoded.scalar)) break;
            rest.remove_prefix(decoded.length);
        }
    }
    return pieces;
}

}  // namespace ossavin
