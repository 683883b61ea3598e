/*
 * Reads Spanish text as one phoneme string in two passes. The first cuts the text into words and
 * marks and settles the stress of each word, which can depend on the token after it. The second
 * takes the phonemes from the lexicon, from letter names or from phonemizeWord and fits them to
 * their neighbours. The last sound spoken is carried from word to word and forgotten at a pause
 * mark, so no sound changes across a pause. join sets the blanks at the end, once the words can
 * change no more.
 */
#include "ossavin/tts/kokoro/g2p/spanish/spanish_g2p.h"

#include <unordered_map>
#include <unordered_set>

#include "base/concurrency/cancellation.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/composed_text.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using SpanishStress = SpanishG2P::Stress;
using SpanishWordSet = std::unordered_set<std::string_view>;

const SpanishWordSet& spanishUnstressedWords() {
    static const SpanishWordSet kSet = {"de", "la",  "el",  "en",   "que", "y",     "los", "a",   "las",
                                        "se", "del", "con", "su",   "por", "o",     "al",  "sus", "si",
                                        "lo", "le",  "sin", "tras", "e",   "quien", "u",   "nos", "mis",
                                        "me", "te",  "mi",  "tu",   "tus", "les",   "os"};
    return kSet;
}

const SpanishWordSet& spanishSecondaryWords() {
    static const SpanishWordSet kSet = {"para",   "como",     "entre",   "pero",    "cuando",   "sobre", "desde",
                                        "hacia",  "hasta",    "quienes", "bajo",    "aunque",   "donde", "mientras",
                                        "porque", "nuestros", "nuestra", "nuestro", "nuestras", "ante",  "cuanto"};
    return kSet;
}

// The names are ordinary spelling for phonemizeWord to read, not phonemes: v gives uve, which
// becomes ˈube. Accented vowels are absent, so a word holding one is not taken for an acronym.
const std::unordered_map<std::string_view, std::string_view>& spanishLetterNames() {
    static const std::unordered_map<std::string_view, std::string_view> kTable = {
        {"a", "a"},    {"b", "be"},  {"c", "ce"},       {"d", "de"},    {"e", "e"},       {"f", "efe"}, {"g", "ge"},
        {"h", "ache"}, {"i", "i"},   {"j", "jota"},     {"k", "ka"},    {"l", "ele"},     {"m", "eme"}, {"n", "ene"},
        {"ñ", "eñe"},  {"o", "o"},   {"p", "pe"},       {"q", "cu"},    {"r", "ere"},     {"s", "ese"}, {"t", "te"},
        {"u", "u"},    {"v", "uve"}, {"w", "uvedoble"}, {"x", "equis"}, {"y", "igriega"}, {"z", "zeta"}};
    return kTable;
}

// In phonemize a pause mark gives the function word before it full stress and clears the last
// sound. ¿ and ¡ are not in the set, so the last sound survives them.
const SpanishWordSet& spanishPauseMarks() {
    static const SpanishWordSet kSet = {",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return kSet;
}

// The dash and the straight quote are neither here nor in attachRight, so join leaves a blank on
// both sides of them between words.
const SpanishWordSet& attachLeft() {
    static const SpanishWordSet kSet = {",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    return kSet;
}

const SpanishWordSet& attachRight() {
    static const SpanishWordSet kSet = {"¿", "¡", "(", "«", "“"};
    return kSet;
}

constexpr std::u32string_view kNasals = U"mnɲŋ";
// I, A and W are symbols that nucleus writes for diphthongs; they count as vowels so that a
// consonant before one softens too.
constexpr std::u32string_view kVocalicPhones = U"aeiouɛIAWOɪʊ";
constexpr std::u32string_view kSofteningNext = U"ɾlwjr";

bool isSpanishStressMark(char32_t scalar) { return scalar == U'ˈ' || scalar == U'ˌ'; }

// The phonemes without stress marks.
std::u32string spokenScalars(std::string_view phonemes) {
    auto s = base::text::scalars(phonemes);
    std::erase_if(s, isSpanishStressMark);
    return s;
}

enum class SpanishItemKind { word, acronym, punctuation };

struct SpanishItem {
    SpanishItemKind kind;
    std::string text;
    SpanishStress stress;
};

// Joins a word that ends in n or d to the sound that begins the next one.
void assimilateAcross(std::string& previous, char32_t first) {
    // One byte is dropped, which is the whole sound because n and d are ASCII; the last byte of a
    // longer UTF-8 character cannot equal either of them.
    const auto replaceLast = [&](std::string_view with) {
        previous.pop_back();
        previous += with;
    };
    // A word can come out without phonemes, and back() needs a non-empty string.
    if (previous.empty()) return;
    // The next word has been through applyAllophones by now, with n as the sound before it. A
    // nasal keeps b and ɡ hard, so they arrive here unsoftened: un beso becomes um bˈeso.
    if (previous.back() == 'n' && (first == U'p' || first == U'b'))
        replaceLast("m");
    else if (previous.back() == 'n' && (first == U'ɡ' || first == U'x'))
        replaceLast("ŋ");
    else if (previous.back() == 'd' && std::u32string_view(U"aeiou").find(first) != std::u32string_view::npos)
        replaceLast("ð");
}

}  // namespace

// The first scalar decides whether a character is a letter, so a combining mark after a letter
// stays in its word. Any other character ends the word, even one that is then dropped: ab1c gives
// the two words ab and c.
std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::string word;
    forEachCharacterOfLongText(text, [&](std::string_view character) {
        const auto first = base::text::firstScalar(character).value_or(0);
        if (base::text::isLetter(first)) {
            word += character;
            return;
        }
        if (!word.empty()) tokens.push_back({std::move(word), true});
        word.clear();
        if (!base::text::isWhiteSpace(first) && !base::text::hasNumericType(first) && character != "_")
            tokens.push_back({std::string(character), false});
    });
    if (!word.empty()) tokens.push_back({std::move(word), true});
    return tokens;
}

// Takes a word in capitals that is one letter other than a, e, i, o, u and y, or two to five
// letters with none of these. DVD and B pass, ONU and Y do not.
bool SpanishG2P::isAcronym(std::string_view word) {
    const auto lower = base::text::lowercased(word);
    if (base::text::uppercased(word) != word || lower == word) return false;
    const auto characters = base::text::graphemes(lower);
    for (const auto character : characters)
        if (!spanishLetterNames().contains(character)) return false;
    if (characters.size() == 1) return std::string_view("aeiouy").find(characters[0]) == std::string_view::npos;
    if (characters.size() < 2 || characters.size() > 5) return false;
    for (const auto character : characters)
        if (character == "y" ||
            std::u32string_view(U"aeiouáéíóúü").find(base::text::firstScalar(character).value_or(0)) !=
                std::u32string_view::npos)
            return false;
    return true;
}

// Reads each letter name as a word with primary stress, then lowers all but the last to secondary,
// so that the whole has one main stress: DVD gives dˌeˌubedˈe. Characters without a name are
// passed over.
std::string SpanishG2P::spell(std::string_view word) {
    std::vector<std::string> names;
    const auto lower = base::text::lowercased(word);
    for (const auto character : base::text::graphemes(lower))
        if (const auto found = spanishLetterNames().find(character); found != spanishLetterNames().end())
            names.push_back(phonemizeWord(found->second, Stress::primary));
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i + 1 < names.size())
            for (auto at = names[i].find("ˈ"); at != std::string::npos; at = names[i].find("ˈ", at))
                names[i].replace(at, std::string_view("ˈ").size(), "ˌ");
        out += names[i];
    }
    return out;
}

// Goes left to right, seeing the sound before as already rewritten and the sound after as it came
// in. With no previous sound ˌaboɡˈado becomes ˌaβoɣˈaðo. In inbjˈeɾno the n turns to m first, and
// the b then stays hard because m is a nasal too.
std::string SpanishG2P::applyAllophones(std::string_view phonemes, std::optional<char32_t> previous,
                                        bool firstPhoneOnly) {
    const auto s = base::text::scalars(phonemes);
    std::u32string out;
    bool processedOne = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // Once the first sound is done, firstPhoneOnly copies the rest, so a lexicon pronunciation
        // stays as stored after its first sound.
        if (isSpanishStressMark(c) || (firstPhoneOnly && processedOne)) {
            out += c;
            continue;
        }
        // A stress mark can stand between a consonant and its vowel, so the search for the next
        // sound passes over it.
        std::optional<char32_t> next;
        for (std::size_t j = i + 1; j < s.size() && !next; ++j)
            if (!isSpanishStressMark(s[j])) next = s[j];
        const bool stopContext = !previous || kNasals.find(*previous) != std::u32string_view::npos;
        const bool softensBefore = next && (kVocalicPhones.find(*next) != std::u32string_view::npos ||
                                            kSofteningNext.find(*next) != std::u32string_view::npos);
        std::u32string written(1, c);
        // An empty next is unequal to t, so b also softens at the end of a word. d and ɡ need a
        // following vowel, glide or liquid and stay hard there.
        if (c == U'b' && !stopContext && next != U't')
            written = U"β";
        else if (c == U'd' && !stopContext && softensBefore)
            written = U"ð";
        else if (c == U'ɡ' && !stopContext && softensBefore)
            written = U"ɣ";
        else if (c == U'n' && (next == U'b' || next == U'p' || next == U'f'))
            written = U"m";
        else if (c == U'n' && (next == U'ɡ' || next == U'x'))
            written = U"ŋ";
        else if (c == U'p' && next == U't')
            written = U"pː";
        out += written;
        previous = written.back();
        processedOne = true;
    }
    return base::text::fromScalars(out);
}

std::string SpanishG2P::join(const std::vector<std::pair<bool, std::string>>& entries) {
    std::string out;
    for (const auto& [isWord, text] : entries) {
        // The mark takes away the blank left by the word before it. The entries ˈola, the comma, ¿
        // and ke come out as "ˈola, ¿ke".
        if (!isWord && attachLeft().contains(text)) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += text + " ";
        } else if (!isWord && attachRight().contains(text)) {
            out += text;
        } else {
            out += text + " ";
        }
    }
    return base::text::trimmed(out);
}

std::string SpanishG2P::phonemize(std::string_view text, const RoveruZedLexicon& lexicon) {
    // An apostrophe turns into a blank before the text is cut, so it splits a word in two.
    const auto tokens = tokenize(composedWithReplacements(text, {{U'«', "“"}, {U'»', "”"}, {U'\'', " "}}));
    std::vector<SpanishItem> items;
    items.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // A long text is read word by word for a while: its task may stop it.
        base::checkCancellation();
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({SpanishItemKind::punctuation, token.text, Stress::primary});
            continue;
        }
        const auto lower = base::text::lowercased(token.text);
        auto stress = Stress::primary;
        if (spanishUnstressedWords().contains(lower))
            stress = Stress::none;
        else if (spanishSecondaryWords().contains(lower))
            stress = Stress::secondary;
        // Raising the stress here also opens the lexicon to the word, since the second pass looks
        // up primary words only.
        if (stress != Stress::primary && (i + 1 == tokens.size() || spanishPauseMarks().contains(tokens[i + 1].text)))
            stress = Stress::primary;
        const bool acronym = isAcronym(token.text);
        base::checkCancellation();
        items.push_back({acronym ? SpanishItemKind::acronym : SpanishItemKind::word, token.text, stress});
    }

    std::optional<char32_t> previous;
    std::vector<std::pair<bool, std::string>> entries;
    for (const auto& item : items) {
        base::checkCancellation();
        if (item.kind == SpanishItemKind::punctuation) {
            entries.emplace_back(false, item.text);
            if (spanishPauseMarks().contains(item.text)) previous.reset();
            continue;
        }
        std::string phonemes;
        bool fromLexicon = false;
        if (item.kind == SpanishItemKind::acronym) {
            phonemes = spell(item.text);
        } else {
            const auto lower = base::text::lowercased(item.text);
            // Words with weaker stress go to the rules, which can write them with a secondary mark
            // or with none.
            if (item.stress == Stress::primary) {
                if (const auto found = lexicon.caseSensitive.find(lower); found != lexicon.caseSensitive.end()) {
                    phonemes = found->second;
                    fromLexicon = true;
                } else if (const auto entry = lexicon.lower.find(lower); entry != lexicon.lower.end()) {
                    phonemes = entry->second;
                    fromLexicon = true;
                }
            }
            // The rules would put a stress mark on y before a pause; here it is a bare i in either
            // case.
            if (!fromLexicon) phonemes = lower == "y" ? "i" : phonemizeWord(item.text, item.stress);
        }
        base::checkCancellation();
        phonemes = applyAllophones(phonemes, previous, fromLexicon);
        const auto spoken = spokenScalars(phonemes);
        // Any mark between two words stops the change to the earlier word, even one such as ¿ that
        // leaves the last sound set.
        if (previous && !entries.empty() && entries.back().first && !spoken.empty())
            assimilateAcross(entries.back().second, spoken.front());
        entries.emplace_back(true, phonemes);
        // A word without sounds leaves the last sound of an earlier word in force.
        if (!spoken.empty()) previous = spoken.back();
    }
    std::string joined = join(entries);
    // A stop asked for during the last steps ends the call all the same.
    base::checkCancellation();
    return joined;
}

}  // namespace ossavin
