/*
 * Turns English text into a phoneme string with a pronunciation dictionary and rules for context.
 * The text is capped and normalized, cut into tokens with their positions, and grouped into words,
 * hyphenated words and marks. Words gather in a clause until a clause mark ends it; the clause
 * resolver then merges phrases, assigns context from left to right and picks pronunciations from
 * right to left, since each choice depends on the sound that follows. Words the dictionary lacks
 * fall back on suffix rules, capital-letter splits or spelling. The result is joined with its
 * marks, and its spaces are tidied. Cancellation is checked throughout, because one word or one
 * clause can be as long as the whole text.
 */
#include "ossavin/tts/luxtts/luxtts_g2p.h"

#include <algorithm>
#include <array>

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/luxtts/luxtts_english_normalizer.h"

namespace ossavin {

namespace {

constexpr std::string_view kPrimary = "\u02C8";    // ˈ
constexpr std::string_view kSecondary = "\u02CC";  // ˌ
constexpr std::string_view kClausePunct = ",.!?;:";
// Ends a clause as the marks above do, but is not written to the output. It is longer than one
// byte, so it is compared separately.
constexpr std::string_view kEllipsis = "\u2026";
// Spoken in place of a "." that touches its neighbours on both sides, as in "a.b"; the next
// constant does the same for "!".
constexpr std::string_view kInnerDot = "d\u02C8\u0251\u02D0t";
constexpr std::string_view kInnerBang = "\u02C8\u025Bkskl\u0259m\u02CCe\u026A\u0283\u0259n";

const std::vector<std::string_view>& vowelCharacters() {
    // The views point into the string literal, which lives as long as the program, so the list can
    // be kept.
    static const std::vector<std::string_view> vowels = base::text::graphemes(
        "aeiou\u00E6\u0251\u0250\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u0289\u0252\u025A\u1D7B");
    return vowels;
}

bool isVowel(std::string_view character) {
    const auto& vowels = vowelCharacters();
    return std::find(vowels.begin(), vowels.end(), character) != vowels.end();
}

bool isOneOf(std::string_view character, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), character) != set.end();
}

bool isStressMark(std::string_view character) { return character == kPrimary || character == kSecondary; }

// These marks do not end a clause. They only record a break before the next word, which affects
// the form chosen for the word before them.
bool opensBreak(std::string_view mark) { return isOneOf(mark, {"\"", "'", "(", ")", "[", "]", "\u00AB", "\u00BB"}); }

// Found without reading a long word through.
bool hasSeveralCharacters(std::string_view text) { return base::text::nextCharacterBoundary(text, 0) < text.size(); }

std::string lastCharacter(std::string_view text) {
    const auto characters = base::text::graphemes(text);
    return characters.empty() ? std::string() : std::string(characters.back());
}

// An empty text gives 0, which counts as neither an upper-case nor a lower-case letter.
char32_t firstScalar(std::string_view text) { return text.empty() ? 0 : base::text::decodeScalar(text, 0).scalar; }

bool isUpperCharacter(std::string_view character) {
    return base::text::generalCategory(firstScalar(character)) == base::text::GeneralCategory::uppercaseLetter;
}

bool isLowerCharacter(std::string_view character) {
    return base::text::generalCategory(firstScalar(character)) == base::text::GeneralCategory::lowercaseLetter;
}

bool allLetters(std::string_view text) {
    // Stays true for an empty text; the caller in this code first requires more than one
    // character.
    bool letters = true;
    base::text::forEachScalar(
        text, [&](char32_t s, std::size_t, std::size_t) { letters = letters && base::text::isLetter(s); });
    return letters;
}

std::string withStraightApostrophes(std::string_view text) {
    return base::text::replacingAll(std::string(text), "\u2019", "'");
}

bool contains(const std::set<std::string, std::less<>>& set, std::string_view word) { return set.contains(word); }

// The end is exclusive, so two tokens touch when the end of one equals the start of the next.
// Hyphenated words and inner marks are recognized by this.
struct RawToken {
    std::string text;
    std::size_t start = 0;  // in scalars
    std::size_t end = 0;
};

bool isBlank(char32_t s) { return s == U'\t' || base::text::isSeparator(s) || (s >= 0x0A && s <= 0x0D) || s == 0x85; }

bool isAsciiLetter(char32_t s) { return (s >= U'a' && s <= U'z') || (s >= U'A' && s <= U'Z'); }

// Makes three sorts of token: a run of ASCII letters that may contain apostrophes, a run of
// decimal digits, or any other single scalar. "don't 42!" gives "don't", "42" and "!". An
// apostrophe in front of a word is a token of its own, because a letter must open the run.
std::vector<RawToken> rawTokens(std::string_view text) {
    std::vector<std::pair<char32_t, std::string_view>> scalars;
    base::text::forEachScalar(text, [&](char32_t s, std::size_t begin, std::size_t end) {
        // A long text has millions: its task may stop while they are listed.
        base::checkCancellationEvery(scalars.size(), 65536);
        scalars.emplace_back(s, text.substr(begin, end - begin));
    });
    std::vector<RawToken> tokens;
    std::size_t i = 0;
    while (i < scalars.size()) {
        // A long text has many tokens: its task may stop between them.
        base::checkCancellation();
        const char32_t s = scalars[i].first;
        if (isBlank(s)) {
            ++i;
            continue;
        }
        RawToken token;
        token.start = i;
        std::size_t j = i + 1;
        if (isAsciiLetter(s)) {
            while (j < scalars.size() && (isAsciiLetter(scalars[j].first) || scalars[j].first == U'\'')) ++j;
        } else if (base::text::isDecimalDigit(s)) {
            while (j < scalars.size() && base::text::isDecimalDigit(scalars[j].first)) ++j;
        }
        // The scalars of a token follow one another in the text.
        const char* const first = scalars[i].second.data();
        token.text.assign(
            first, static_cast<std::size_t>(scalars[j - 1].second.data() - first) + scalars[j - 1].second.size());
        token.end = j;
        tokens.push_back(std::move(token));
        // j is at least i + 1, so the loop advances even for a token of one scalar.
        i = j;
    }
    return tokens;
}

bool letterInitial(const RawToken& token) {
    const char32_t s = firstScalar(token.text);
    return base::text::isLetter(s) || base::text::isMark(s);
}

enum class ItemKind { word, hyph, literal };

struct Item {
    ItemKind kind = ItemKind::word;
    std::string text;                // word or literal pronunciation
    std::vector<std::string> parts;  // hyphenated word
};

// Holds either an item or a mark, and isItem tells which one is filled. The positions count
// scalars, as in RawToken.
struct Element {
    bool isItem = false;
    Item item;
    std::string mark;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Context counters of a clause: how many coming words read as verb, as verb
// when they end in "s", as noun or as past form.
struct Counters {
    int verbLeft = 0, verbsLeft = 0, nounLeft = 0, pastLeft = 0;

    // The order of the tests is the priority when several counters run at once: verb, then a verb
    // in "s", then past, then noun. With no counter running the word has no reading forced on it.
    std::optional<std::string> homographKey(std::string_view token) const {
        if (verbLeft > 0) return "verb";
        if (verbsLeft > 0 && base::text::lowercased(token).ends_with('s')) return "verb";
        if (pastLeft > 0) return "past";
        if (nounLeft > 0) return "noun";
        return std::nullopt;
    }
    void decrement() {
        for (int* counter : {&verbLeft, &verbsLeft, &nounLeft, &pastLeft}) {
            if (*counter > 0) --*counter;
        }
    }
};

// What the unit after the current one tells the choice of its pronunciation.
struct Context {
    bool atEnd = false;
    bool atStart = false;
    // Empty when nothing follows in the clause or when what follows has no sound apart from stress
    // marks.
    std::optional<std::string> nextFirstPhone;
    bool nextIsBreak = false;
    bool stressedAfter = false;
};

// Walks from the start: a word spelled letter by letter can have a
// pronunciation of megabytes.
std::optional<std::string> firstPhone(std::string_view pronunciation) {
    for (std::size_t begin = 0; begin < pronunciation.size();) {
        const std::size_t end = base::text::nextCharacterBoundary(pronunciation, begin);
        const std::string_view character = pronunciation.substr(begin, end - begin);
        if (!isStressMark(character)) return std::string(character);
        begin = end;
    }
    return std::nullopt;
}

// Removes the stress the name already has and puts the given mark before its first vowel: "bˈiː"
// with the secondary mark becomes "bˌiː". A name without a vowel gets the mark in front.
std::string letterNameWithStress(std::string_view name, std::string_view mark) {
    std::string plain =
        base::text::replacingAll(base::text::replacingAll(std::string(name), kPrimary, ""), kSecondary, "");
    std::size_t offset = 0;
    for (const auto character : base::text::graphemes(plain)) {
        if (isVowel(character)) return plain.substr(0, offset) + std::string(mark) + plain.substr(offset);
        offset += character.size();
    }
    return std::string(mark) + plain;
}

std::string suffixS(const std::string& pronunciation) {
    if (pronunciation.empty()) return pronunciation;
    const std::string last = lastCharacter(pronunciation);
    // Hissing sounds take a syllable of their own. This test must come before the one for
    // voiceless sounds, whose list also contains "s" and "ʃ".
    if (isOneOf(last, {"s", "z", "\u0283", "\u0292"})) return pronunciation + "\u026Az";
    // After a voiceless sound the ending is "s", so "kæt" becomes "kæts"; other sounds take "z".
    if (isOneOf(last, {"p", "t", "k", "f", "\u03B8", "s", "\u0283"})) return pronunciation + "s";
    return pronunciation + "z";
}

// Splits a word where its capitals suggest a boundary: "HTMLParser" gives "HTML" and "Parser",
// "myWord" gives "my" and "Word". A word all in capitals stays one part.
std::vector<std::string> camelParts(std::string_view word) {
    const auto c = base::text::graphemes(word);
    const std::size_t n = c.size();
    std::vector<std::string> parts;
    const auto push = [&parts](std::string part) {
        if (!part.empty()) parts.push_back(std::move(part));
    };
    // One word can be a whole long text: its task may stop between its
    // characters, counted by their index.
    // Appends the lower-case characters and apostrophes from k on.
    const auto extend = [&](std::string current, std::size_t k) {
        while (k < n && (isLowerCharacter(c[k]) || c[k] == "'")) {
            base::checkCancellationEvery(k);
            current += c[k++];
        }
        push(std::move(current));
        return k;
    };
    std::size_t i = 0;
    while (i < n) {
        base::checkCancellationEvery(i);
        // A part may also open with a character that is not a capital, and then takes the
        // lower-case characters after it.
        if (!isUpperCharacter(c[i])) {
            i = extend(std::string(c[i]), i + 1);
            continue;
        }
        std::size_t j = i;
        std::string run;
        while (j < n && isUpperCharacter(c[j])) {
            base::checkCancellationEvery(j);
            run += c[j++];
        }
        if (j < n && (isLowerCharacter(c[j]) || c[j] == "'")) {
            const std::string_view last = c[j - 1];
            // The last capital of a run belongs to the lower-case letters after it. It is cut off
            // by its size in bytes, since a character may take several; a run of one capital
            // leaves nothing to push.
            if (j - i >= 2) push(run.substr(0, run.size() - last.size()));
            i = extend(std::string(last) + std::string(c[j]), j + 1);
        } else {
            push(run);
            i = j;
        }
    }
    return parts;
}

}  // namespace

// Tries the spelling as given before the lower-case one, so an entry with capitals wins over the
// common word. The result points into entries_ and is null when neither spelling is there.
const LuxTtsG2p::Row* LuxTtsG2p::lookup(std::string_view word) const {
    const std::string key = withStraightApostrophes(word);
    if (const auto found = entries_.find(key); found != entries_.end()) return &found->second;
    if (const auto found = entries_.find(base::text::lowercased(key)); found != entries_.end()) return &found->second;
    return nullptr;
}

// The clause resolver: units, context and pronunciations of one clause.
struct LuxTtsG2p::Clause {
    enum class UnitKind { phrase, word, hyph, literal };
    // A unit covers one item, or several when it is a phrase; start and length refer to the
    // clause's items. entry points into the dictionary's phrases and is set only for a phrase.
    struct Unit {
        UnitKind kind;
        std::size_t start = 0;
        std::size_t length = 1;
        const PhraseEntry* entry = nullptr;
        std::optional<std::string> homographKey;
        bool pauseBefore = false;
    };

    const LuxTtsG2p& g2p;
    const std::vector<Item>& items;
    // Runs parallel to items, with one flag for each. Both are held by reference and must outlive
    // the clause.
    const std::vector<bool>& breakBefore;
    bool clauseInitial;

    std::string spellLetters(std::string_view word) const {
        // These views point into the text of lower, which therefore has to stay alive until the
        // loop below is done.
        std::vector<std::string_view> letters;
        const std::string lower = base::text::lowercased(word);
        const auto characters = base::text::graphemes(lower);
        // A word of a whole long text is spelled for a while: its task may
        // stop between its letters.
        for (std::size_t i = 0; i < characters.size(); ++i) {
            base::checkCancellationEvery(i);
            if (base::text::isLetter(firstScalar(characters[i]))) letters.push_back(characters[i]);
        }
        std::string out;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            base::checkCancellationEvery(i);
            // Only the last letter gets the primary stress, the ones before it the secondary: of
            // three letters, two are secondary and the third is primary.
            out += letterNameWithStress(letterName(letters[i]), i + 1 == letters.size() ? kPrimary : kSecondary);
        }
        return out;
    }

    std::string letterName(std::string_view letter) const {
        const auto found = g2p.letters_.find(base::text::lowercased(letter));
        return found == g2p.letters_.end() ? std::string() : found->second;
    }

    // True for words of at least two letters written wholly in capitals, unless they are listed as
    // ordinary words. An apostrophe or a digit rules a word out, and the pronoun "I" is too short.
    bool spelledAsLetters(std::string_view word) const {
        return hasSeveralCharacters(word) && base::text::uppercased(word) == word && allLetters(word) &&
               !contains(g2p.allcapsWords_, base::text::lowercased(word));
    }

    // The rules that pick one of a row's forms (clause end, reduced form,
    // before a break, before "ɹ", before a vowel, clause start, ordinary).
    std::string fromRow(const Row& row, const Context& context, bool allowStart, bool& reduced) const {
        // Tested first, so at the end of a clause neither the reduced form nor the sound that
        // follows plays a part.
        if (context.atEnd) return row.final.value_or(row.mid);
        // The reduced form is taken only when no break comes next and the caller reports no stress
        // after the word. The flag tells resolve that this happened.
        if (row.unstr && !context.nextIsBreak && !context.stressedAfter) {
            reduced = true;
            const std::string& unstr = *row.unstr;
            if (row.vowel && context.nextFirstPhone && isVowel(*context.nextFirstPhone) && !row.mid.empty()) {
                const std::string c = lastCharacter(row.mid);
                const std::string midWithoutLast = row.mid.substr(0, row.mid.size() - c.size());
                // Carries a linking "ɹ" over to the reduced form when the form before vowels is
                // the ordinary one plus that sound: with mid "fˈɔː", vowel "fˈɔːɹ" and unstr "fɔː"
                // the result is "fɔːɹ".
                if (*row.vowel == row.mid + "\u0279" && unstr.ends_with(c)) return unstr + "\u0279";
                // Does the same for a last sound that becomes a flap: with mid "ˈæt", vowel "ˈæɾ"
                // and unstr "ət" the result is "əɾ".
                if (*row.vowel == midWithoutLast + "\u027E" && unstr.ends_with(c)) {
                    return unstr.substr(0, unstr.size() - lastCharacter(unstr).size()) + "\u027E";
                }
            }
            return unstr;
        }
        // From here on the forms go from the most to the least specific. A break outranks the next
        // sound, because the word is not joined to it.
        if (context.nextIsBreak) return row.pause.value_or(row.mid);
        if (context.nextFirstPhone == "\u0279" && row.rvar) return *row.rvar;
        if (context.nextFirstPhone && isVowel(*context.nextFirstPhone) && row.vowel) return *row.vowel;
        if (allowStart && context.atStart && row.start) return *row.start;
        return row.mid;
    }

    std::string selectWord(std::string_view word, const std::optional<std::string>& flag, const Context& context,
                           bool& reduced) const {
        // A word can be a whole long text: each pass over it is followed by
        // a check, here and in oovPron.
        if (spelledAsLetters(word)) return spellLetters(word);
        base::checkCancellation();
        // A homograph without a form for this reading falls through to its ordinary row. A form
        // found here is used as it is, whatever the context.
        if (flag) {
            if (const auto found = g2p.homographs_.find(base::text::lowercased(word)); found != g2p.homographs_.end()) {
                if (const auto pron = found->second.find(*flag); pron != found->second.end()) return pron->second;
            }
        }
        const Row* row = g2p.lookup(word);
        base::checkCancellation();
        if (!row) return g2p.oovPron(word);
        return fromRow(*row, context, true, reduced);
    }

    std::string selectHyph(const std::vector<std::string>& parts, const Context& context, bool& reduced) const {
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            base::checkCancellationEvery(i);
            joined += (joined.empty() ? "" : "-") + parts[i];
        }
        // An entry for the whole hyphenated word wins over its parts. No reading is passed on, so
        // the homograph table is not consulted.
        if (g2p.lookup(joined)) return selectWord(joined, std::nullopt, context, reduced);
        std::string out;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            base::checkCancellationEvery(i);
            const Row* row = g2p.lookup(parts[i]);
            // Parts before the last take their ordinary form, and the sounds are joined without a
            // space so that the result is a single word.
            out += row ? row->mid : g2p.oovPron(parts[i]);
        }
        // Only the last part meets what follows the word, so only it is chosen by context. The
        // start form is refused because this part does not open the word. The list must not be
        // empty; the caller in this code fills in at least two parts.
        const std::string& last = parts.back();
        if (spelledAsLetters(last)) return out + spellLetters(last);
        const Row* row = g2p.lookup(last);
        return out + (row ? fromRow(*row, context, false, reduced) : g2p.oovPron(last));
    }

    // The fallback for a phrase whose entry has no form for its place. Each word takes its
    // ordinary form, and only the last word of a clause takes its final form.
    std::string wordByWord(const PhraseEntry& entry, std::size_t start, std::size_t length, bool atEnd) const {
        std::string out;
        for (std::size_t i = 0; i < length; ++i) {
            const std::string& word = items[start + i].text;
            const Row* row = g2p.lookup(word);
            const std::string pron =
                !row ? g2p.oovPron(word) : (atEnd && i + 1 == length ? row->final.value_or(row->mid) : row->mid);
            out += (i ? " " : "") + pron;
        }
        (void)entry;
        return out;
    }

    std::string selectPhrase(const Unit& unit, const Context& context) const {
        const PhraseEntry& e = *unit.entry;
        const auto first = base::text::graphemes(items[unit.start].text);
        const bool firstUpper = !first.empty() && isUpperCharacter(first.front());
        // At the start of a clause the form for a capital first letter comes before the general
        // start form, and both come before the final form even if the phrase fills the clause.
        if (context.atStart && firstUpper && e.startcap) return *e.startcap;
        if (context.atStart && e.start) return *e.start;
        if (context.atEnd && e.final) return *e.final;
        if (context.nextFirstPhone && !context.atEnd && !context.nextIsBreak) {
            if (*context.nextFirstPhone == "\u0279" && e.rvar) return *e.rvar;
            if (isVowel(*context.nextFirstPhone) && e.vowel) return *e.vowel;
        }
        // At the clause end without a final form, the words' own final forms are preferred to the
        // phrase's mid form, so this must stand before the two tests below.
        if (context.atEnd) return wordByWord(e, unit.start, unit.length, true);
        if (firstUpper && e.midcap) return *e.midcap;
        if (e.mid) return *e.mid;
        return wordByWord(e, unit.start, unit.length, false);
    }

    // Tells whether the entry has a form that fits this place, so that units does not take a
    // phrase it cannot pronounce. An entry with only a final form fits at the clause end; one with
    // only start forms fits at the start, and with atEndOnly set it must fill the clause to its
    // end as well.
    bool accepted(const PhraseEntry& e, bool atStart, bool atEnd) const {
        if (e.mid || e.midcap || e.vowel || e.rvar) return true;
        if (atEnd && e.final) return true;
        return atStart && (e.start || e.startcap) && (atEnd || !e.atEndOnly);
    }

    std::vector<Unit> units() const {
        std::vector<Unit> out;
        std::size_t i = 0;
        while (i < items.size()) {
            // One clause can hold every word of a long text: its task may
            // stop it between them, here and in the two passes below.
            base::checkCancellation();
            if (items[i].kind != ItemKind::word) {
                out.push_back({items[i].kind == ItemKind::hyph ? UnitKind::hyph : UnitKind::literal, i, 1});
                ++i;
                continue;
            }
            std::size_t taken = 1;
            const PhraseEntry* entry = nullptr;
            // For the last item this is 1, so the search below does not run and the item stays a
            // word.
            const std::size_t longest = std::min(items.size() - i, static_cast<std::size_t>(g2p.maxPhraseLength_));
            // Tries the longest phrase first, so "a b c" is preferred to "a b". The search is
            // greedy: items taken by one phrase are not offered to another that begins inside it.
            for (std::size_t n = longest; n >= 2 && !entry; --n) {
                std::string key;
                bool usable = true;
                for (std::size_t k = 0; k < n && usable; ++k) {
                    // A break may stand before the phrase but not within it, and the words must be
                    // plain ones.
                    usable = items[i + k].kind == ItemKind::word && (k == 0 || !breakBefore[i + k]);
                    key += (k ? " " : "") + base::text::lowercased(items[i + k].text);
                }
                if (!usable) continue;
                const auto found = g2p.phrases_.find(key);
                if (found != g2p.phrases_.end() &&
                    accepted(found->second, clauseInitial && i == 0, i + n == items.size())) {
                    entry = &found->second;
                    taken = n;
                }
            }
            out.push_back({entry ? UnitKind::phrase : UnitKind::word, i, taken, entry});
            i += taken;
        }
        return out;
    }

    void updateCounters(Counters& counters, std::string_view word) const {
        const std::string t = base::text::lowercased(withStraightApostrophes(word));
        // A small "i" standing as a word is not read as the pronoun; it only uses up one step of
        // the counters.
        if (t == "i" && word != "I") {
            counters.decrement();
            return;
        }
        // These three need their own entries because cutting off "n't" would leave "wo", "ca" and
        // "sha". The general rule does work for "don't", which gives "do".
        static const std::map<std::string, std::string, std::less<>> contractionBase{
            {"won't", "will"}, {"can't", "can"}, {"shan't", "shall"}};
        std::string b;
        if (const auto found = contractionBase.find(t); found != contractionBase.end()) {
            b = found->second;
        } else if (t.ends_with("n't")) {
            b = t.substr(0, t.size() - 3);
        } else if (t.ends_with("'ll")) {
            b = "will";
        } else if (t.ends_with("'ve")) {
            b = "have";
        } else if (t.ends_with("'s")) {
            b = "is";
        } else {
            b = t;
        }
        // The lists are tested in this order, so a word found in several acts by the first one.
        if (contains(g2p.pastf_, b)) {
            counters.verbLeft = 0, counters.nounLeft = 0, counters.pastLeft = 3;
        } else if (contains(g2p.verbf_, b)) {
            counters.verbLeft = 2, counters.verbsLeft = 0, counters.nounLeft = 0;
        } else if (contains(g2p.verbsf_, b)) {
            counters = Counters{};
            counters.verbsLeft = 2;
        } else if (contains(g2p.nounf_, b)) {
            counters = Counters{};
            counters.nounLeft = 2;
        }
        // The word that set a counter is counted too: a value of 2 drops to 1 at once and covers
        // just the next word, and the past counter's 3 covers two words. Words in verbextend_ use
        // up no step, so the effect reaches past them.
        if (!contains(g2p.verbextend_, b)) counters.decrement();
    }

    void assignContext(std::vector<Unit>& units) const {
        Counters counters;
        // Counts the items since the last break or pause.
        int count = 0;
        for (auto& unit : units) {
            base::checkCancellation();
            if (breakBefore[unit.start]) count = 0;
            if (unit.kind == UnitKind::word) {
                const std::string& word = items[unit.start].text;
                // Read before the word updates the counters, so its reading depends only on the
                // words before it.
                unit.homographKey = counters.homographKey(word);
                // A pause word gets a pause when at least two items precede it since the last
                // break and something follows it in the clause. As the third word it sees a count
                // of 2 and qualifies.
                if (contains(g2p.pauseWords_, base::text::lowercased(word)) && count >= 2 &&
                    unit.start + 1 < items.size()) {
                    unit.pauseBefore = true;
                    count = 0;
                }
            }
            // Words inside a phrase also move the counters, although the phrase itself gets no
            // reading.
            for (std::size_t k = 0; k < unit.length; ++k) {
                if (items[unit.start + k].kind == ItemKind::word) updateCounters(counters, items[unit.start + k].text);
                // The pause word itself is left out, so the count after it starts from zero.
                if (!unit.pauseBefore) ++count;
            }
        }
    }

    std::vector<std::string> resolve() const {
        auto list = units();
        assignContext(list);
        std::vector<std::string> prons(list.size());
        std::optional<std::string> nextFirstPhone;
        bool nextIsBreak = false, stressedAfterAny = false, stressedAfterWord = false;
        // Runs backwards because each choice needs the first sound of the unit after it, which
        // must be settled by then. The decrement inside the test lets the unsigned index reach 0
        // and stop.
        for (std::size_t u = list.size(); u-- > 0;) {
            base::checkCancellation();
            const Unit& unit = list[u];
            Context context;
            // True for the unit that holds the last item, even when it spans several.
            context.atEnd = unit.start + unit.length == items.size();
            context.atStart = clauseInitial && unit.start == 0;
            context.nextFirstPhone = nextFirstPhone;
            context.nextIsBreak = nextIsBreak;
            bool reduced = false;
            std::string p;
            switch (unit.kind) {
                case UnitKind::word:
                    // Words and hyphenated words read different stress flags: a reduced word
                    // clears the one for words, while the one for hyphenated words stays set once
                    // a stress has been seen.
                    context.stressedAfter = stressedAfterWord;
                    p = selectWord(items[unit.start].text, unit.homographKey, context, reduced);
                    break;
                case UnitKind::hyph:
                    context.stressedAfter = stressedAfterAny;
                    p = selectHyph(items[unit.start].parts, context, reduced);
                    break;
                case UnitKind::phrase: p = selectPhrase(unit, context); break;
                case UnitKind::literal: p = items[unit.start].text; break;
            }
            // The clearing must come before the test for a primary stress, so that a reduced form
            // that carries one still sets the flag.
            if (reduced) stressedAfterWord = false;
            if (p.find(kPrimary) != std::string::npos) stressedAfterAny = stressedAfterWord = true;
            if (unit.kind == UnitKind::hyph) stressedAfterWord = stressedAfterAny;
            nextFirstPhone = firstPhone(p);
            // A break before this unit is a break after the unit handled next, since the loop goes
            // backwards.
            nextIsBreak = unit.pauseBefore || breakBefore[unit.start];
            prons[u] = std::move(p);
        }
        return prons;
    }
};

// Tries the cheaper guesses first: a known word plus a possessive or plural ending, then capitals
// spelled out, then parts split at capitals, and finally the letters one by one.
std::string LuxTtsG2p::oovPron(std::string_view word) const {
    const std::string w = base::text::lowercased(withStraightApostrophes(word));
    base::checkCancellation();
    // Both endings are removed whole: "dog's" and "dogs'" each look up "dog" and add the sound of
    // its "s".
    for (const std::string_view suffix : {"'s", "s'"}) {
        if (w.ends_with(suffix)) {
            if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - suffix.size())))
                return suffixS(row->mid);
            base::checkCancellation();
        }
    }
    if (w.ends_with('s')) {
        if (const Row* row = lookup(std::string_view(w).substr(0, w.size() - 1))) return suffixS(row->mid);
        base::checkCancellation();
    }
    static const std::vector<Item> noItems;
    static const std::vector<bool> noBreaks;
    // A clause without items, made only to reach the spelling helpers, which read the dictionary
    // and never the items. The empty lists are static because the clause keeps references to them.
    const Clause speller{*this, noItems, noBreaks, false};
    // Unlike spelledAsLetters this accepts digits among the capitals, but spellLetters passes over
    // them, so a word without letters has an empty pronunciation.
    if (hasSeveralCharacters(word) && base::text::uppercased(word) == word &&
        word.find('\'') == std::string_view::npos) {
        return speller.spellLetters(word);
    }
    base::checkCancellation();
    const auto parts = camelParts(word);
    // With a single part there is nothing to divide. This also ends the recursion below, where
    // each part is shorter than the word it came from.
    if (parts.size() < 2) return speller.spellLetters(word);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        base::checkCancellationEvery(i);
        const std::string& part = parts[i];
        std::string pron;
        const auto characters = base::text::graphemes(part);
        // A part of one letter is read by its name and never looked up as a word.
        if (characters.size() == 1 && base::text::isLetter(firstScalar(part))) {
            pron = letterNameWithStress(speller.letterName(part), kPrimary);
        } else if (const Row* row = lookup(part)) {
            pron = row->mid;
        } else {
            pron = oovPron(part);
        }
        out += (out.empty() ? "" : " ") + pron;
    }
    return out;
}

// The limit applies to the text as given; normalizing comes after the cut and may make it longer
// again.
std::string LuxTtsG2p::phonemize(std::string_view text) const {
    if (text.size() > kMaximumTextBytes) {
        // Cut at a scalar boundary: the part beyond the limit is not spoken.
        std::size_t cut = kMaximumTextBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        AppLogger("LuxTtsG2p")
            .warning("Text longer than " + std::to_string(kMaximumTextBytes) + " bytes: only its first " +
                     std::to_string(cut) + " bytes are phonemized");
        text = text.substr(0, cut);
    }
    return phonemizeNormalized(LuxTtsEnglishNormalizer::normalize(text));
}

// Expects text in which numbers and punctuation have already been rewritten. It first groups the
// tokens into elements, then walks these clause by clause, and finally tidies the spaces.
std::string LuxTtsG2p::phonemizeNormalized(std::string_view text) const {
    const auto tokens = rawTokens(text);
    std::vector<Element> elements;
    for (std::size_t i = 0; i < tokens.size();) {
        base::checkCancellation();
        const RawToken& token = tokens[i];
        // Tests whether the token at k, a hyphen and a token that begins with a letter follow one
        // another without a gap. "well-known" has the positions 0 to 4, 4 to 5 and 5 to 10 and
        // passes; with spaces around the hyphen it does not.
        const auto touchingHyphenBefore = [&](std::size_t k) {
            return k + 2 < tokens.size() + 0 && tokens[k + 1].text == "-" && tokens[k].end == tokens[k + 1].start &&
                   tokens[k + 2].start == tokens[k + 1].end && letterInitial(tokens[k + 2]);
        };
        Element element;
        element.start = token.start;
        if (letterInitial(token) && touchingHyphenBefore(i)) {
            element.isItem = true;
            element.item.kind = ItemKind::hyph;
            element.item.parts.push_back(token.text);
            std::size_t k = i;
            // Each step passes over a hyphen and a part, so "state-of-the-art" is collected as one
            // item with four parts.
            while (touchingHyphenBefore(k)) {
                element.item.parts.push_back(tokens[k + 2].text);
                k += 2;
            }
            element.end = tokens[k].end;
            elements.push_back(std::move(element));
            i = k + 1;
            continue;
        }
        const char32_t first = firstScalar(token.text);
        if (base::text::isLetter(first) || base::text::isDecimalDigit(first)) {
            element.isItem = true;
            element.item.text = token.text;
        } else {
            // Whatever starts with neither a letter nor a digit is a mark, including a hyphen that
            // joins nothing.
            element.mark = token.text;
        }
        element.end = token.end;
        elements.push_back(std::move(element));
        ++i;
    }

    std::vector<Item> clause;
    // Grows and is cleared together with clause, so that each item has its flag.
    std::vector<bool> breaks;
    bool pendingBreak = false;
    std::string out;
    const auto endClause = [&] {
        if (!clause.empty()) {
            const auto prons = Clause{*this, clause, breaks, true}.resolve();
            std::string piece;
            for (std::size_t i = 0; i < prons.size(); ++i) {
                base::checkCancellationEvery(i);
                // Items without a pronunciation are left out together with their space.
                if (!prons[i].empty()) piece += (piece.empty() ? "" : " ") + prons[i];
            }
            out += piece;
        }
        clause.clear();
        breaks.clear();
    };
    for (std::size_t e = 0; e < elements.size(); ++e) {
        // A long text is read for seconds: the caller may stop it.
        base::checkCancellation();
        const Element& element = elements[e];
        if (element.isItem) {
            clause.push_back(element.item);
            breaks.push_back(pendingBreak);
            pendingBreak = false;
            continue;
        }
        std::string mark = element.mark;
        // Dashes end a clause like a semicolon and are written as one.
        if (mark == "\u2014" || mark == "\u2013") mark = ";";
        const bool clauseMark =
            (mark.size() == 1 && kClausePunct.find(mark) != std::string_view::npos) || mark == kEllipsis;
        if (!clauseMark) {
            // A break in front of the first word of a clause would have no word before it to
            // affect, so it is not recorded. Marks not named in opensBreak are dropped without
            // effect.
            if (opensBreak(mark) && !clause.empty()) pendingBreak = true;
            continue;
        }
        // True when the mark touches an element on both sides, as the point in "a.b" does; a full
        // stop followed by a space is not inner.
        const bool inner = e > 0 && e + 1 < elements.size() && elements[e - 1].end == element.start &&
                           element.end == elements[e + 1].start;
        if (inner && (mark == "." || mark == "!")) {
            // Spoken as a word within the clause, which goes on after it. This has to be decided
            // before endClause is called.
            clause.push_back({ItemKind::literal, std::string(mark == "." ? kInnerDot : kInnerBang), {}});
            breaks.push_back(false);
            continue;
        }
        // An inner comma disappears and the words on both sides stay in one clause.
        if (inner && mark == ",") continue;
        endClause();
        pendingBreak = false;
        // An inner question mark and an ellipsis end the clause, but are not written themselves.
        if (inner && mark == "?") continue;
        if (mark == kEllipsis) continue;
        out += mark;
        // Only these three marks bring a space with them.
        if (mark == "," || mark == ";" || mark == ":") out += ' ';
    }
    // Resolves the words after the last clause mark, since a text need not end with one.
    endClause();

    // Runs of spaces become one space. The passes over the whole output are
    // stoppable too: a long text gives megabytes of it.
    std::string collapsed;
    collapsed.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        base::checkCancellationEvery(i);
        if (out[i] != ' ' || collapsed.empty() || collapsed.back() != ' ') collapsed += out[i];
    }
    // Trim tabs and space separators (not line breaks) at both ends.
    const auto isTrimmed = [](char32_t s) {
        return s == U'\t' || base::text::generalCategory(s) == base::text::GeneralCategory::spaceSeparator;
    };
    std::size_t begin = 0, end = collapsed.size();
    for (std::size_t step = 0; begin < end; ++step) {
        base::checkCancellationEvery(step);
        const auto d = base::text::decodeScalar(collapsed, begin);
        if (!isTrimmed(d.scalar)) break;
        begin += d.length;
    }
    for (std::size_t step = 0; end > begin; ++step) {
        base::checkCancellationEvery(step);
        // Steps back over UTF-8 continuation bytes, so that a whole scalar is tested and removed.
        std::size_t back = end - 1;
        while (back > begin && (static_cast<unsigned char>(collapsed[back]) & 0xC0) == 0x80) --back;
        if (!isTrimmed(base::text::decodeScalar(collapsed, back).scalar)) break;
        end = back;
    }
    // A stop asked after the last check of the passes above is reported, not
    // the text.
    base::checkCancellation();
    return collapsed.substr(begin, end - begin);
}

}  // namespace ossavin
