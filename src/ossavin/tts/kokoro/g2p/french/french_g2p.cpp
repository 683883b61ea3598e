/*
 * Turns French text into one phoneme string, in two passes over the same rules.
 * FrenchG2P::phonemize runs FrenchTextRules::phonemize once to learn which words neither the
 * override table nor the lexicon answers, asks the fallback for those, then runs it again with the
 * answers and returns the second result. Inside a pass, text becomes tokens, tokens become items
 * (fixed phrases first, then single words), neighbouring word items are linked by liaison, and
 * join sets the spaces. The fallback answers are kept in a bounded cache under the object's mutex,
 * which is held for the whole call.
 */
#include "ossavin/tts/kokoro/g2p/french/french_g2p.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/concurrency/cancellation.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/composed_text.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using Stress = FrenchPhonology::Stress;
using StringMap = std::unordered_map<std::string_view, std::string_view>;
using StringSet = std::unordered_set<std::string_view>;

// Both marks are single scalars placed inside phoneme strings, so code that looks at the first or
// last sound has to step over them.
constexpr char32_t kPrimary = U'\u02C8';
constexpr char32_t kSecondary = U'\u02CC';

// Consulted by lookup ahead of the lexicon, so an entry here wins over a lexicon entry for the
// same spelling. Values carry no stress marks; wordPhonemes maps them and adds the stress the
// sentence calls for. Keys are matched exactly, hence in lower case.
const StringMap& citationOverrides() {
    static const StringMap kTable = {{"est", "ɛ"},   {"plus", "ply"}, {"tous", "tu"}, {"un", "œ̃"},  {"six", "sis"},
                                     {"dix", "dis"}, {"fils", "fis"}, {"y", "i"},     {"os", "ɔs"}, {"ai", "e"},
                                     {"es", "ɛ"},    {"as", "a"},     {"eu", "y"},    {"eus", "y"}, {"eut", "y"},
                                     {"août", "ut"}, {"ces", "se"},   {"pays", "pɛi"}};
    return kTable;
}

// Keys are the clitics without their apostrophe, because wordItem cuts it off before looking here.
// A prefix missing from this table stops the splitting and leaves the apostrophe in the word.
const StringMap& elisionPrefixes() {
    static const StringMap kTable = {{"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"},
                                     {"qu", "k"},       {"l", "l"},          {"d", "d"},          {"j", "ʒ"},
                                     {"m", "m"},        {"n", "n"},          {"s", "s"},          {"t", "t"},
                                     {"c", "s"}};
    return kTable;
}

// Tokens are compared with lower-cased text, so they must be written in lower case. The phonemes
// go out as they stand, stress marks included, without mapToEspeak or addStress.
struct Phrase {
    std::vector<std::string_view> tokens;
    std::string_view phonemes;
};

// The first phrase that matches wins, so a longer phrase sharing its start with a shorter one must
// come before it. A hyphenated or apostrophised form such as "est-ce" is one entry, since tokenize
// keeps it as one token.
const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> kPhrases = {{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                                 {{"parce", "que"}, "paʁskˌə"},
                                                 {{"est-ce", "que"}, "ɛs kə"},
                                                 {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                                 {{"etc"}, "ɛtseteʁˈa"}};
    return kPhrases;
}

const StringMap& letterNames() {
    static const StringMap kTable = {
        {"a", "a"},  {"b", "be"},      {"c", "se"},  {"d", "de"},    {"e", "ə"},  {"f", "ɛf"}, {"g", "ʒe"},
        {"h", "aʃ"}, {"i", "i"},       {"j", "ʒi"},  {"k", "ka"},    {"l", "ɛl"}, {"m", "ɛm"}, {"n", "ɛn"},
        {"o", "o"},  {"p", "pe"},      {"q", "ky"},  {"r", "ɛʁ"},    {"s", "ɛs"}, {"t", "te"}, {"u", "y"},
        {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"}};
    return kTable;
}

// Tested before secondaryWords in stressClass, so a word put in both sets would count as
// unstressed. The bare clitics ("l", "qu") cover a letter group met without its apostrophe.
const StringSet& unstressedWords() {
    static const StringSet kSet = {
        "de",    "les",    "la",     "et",     "le",    "des",    "à",      "un",   "est", "du",     "en",     "une",
        "que",   "qui",    "a",      "il",     "pour",  "dans",   "plus",   "sur",  "au",  "ce",     "ou",     "se",
        "qu",    "leur",   "aux",    "par",    "comme", "mais",   "autres", "vous", "ne",  "tout",   "y",      "ils",
        "on",    "leurs",  "peu",    "tous",   "son",   "elle",   "cette",  "car",  "ces", "sa",     "autre",  "elles",
        "toute", "ses",    "chaque", "sans",   "sous",  "nous",   "entre",  "très", "nos", "dont",   "où",     "vos",
        "tel",   "quand",  "lors",   "vers",   "eu",    "toutes", "tels",   "près", "non", "celles", "furent", "me",
        "ceux",  "notre",  "quel",   "cet",    "telle", "quelle", "je",     "ni",   "mes", "chez",   "ça",     "quant",
        "dès",   "votre",  "faut",   "sommes", "l",     "d",      "j",      "m",    "n",   "s",      "t",      "c",
        "jusqu", "lorsqu", "puisqu", "te",     "tu",    "mon",    "ma",     "ton",  "ta",  "pas",    "contre"};
    return kSet;
}

const StringSet& secondaryWords() {
    static const StringSet kSet = {"avec",    "aussi",     "plusieurs", "cela",    "ainsi",     "beaucoup", "après",
                                   "plupart", "quelques",  "encore",    "soit",    "assez",     "parmi",    "toujours",
                                   "afin",    "presque",   "alors",     "avant",   "mieux",     "durant",   "tandis",
                                   "rien",    "depuis",    "comment",   "quelque", "néanmoins", "jamais",   "loin",
                                   "autour",  "toutefois", "lorsque",   "puisque", "lui"};
    return kSet;
}

const StringSet& pauseMarks() {
    static const StringSet kSet = {",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    return kSet;
}

// Applies to parts after a hyphen, as "vous" in "allez-vous"; free-standing words get their stress
// from stressClass.
const StringSet& unstressedClitics() {
    static const StringSet kSet = {"il", "ils", "on", "vous", "nous", "tu",  "le",
                                   "la", "les", "en", "y",    "lui",  "leur"};
    return kSet;
}

// These values replace the lookup altogether: in "ai-je" the second part is just "ʒ".
const StringMap& reducedClitics() {
    static const StringMap kTable = {{"je", "ʒ"}, {"ce", "s"}};
    return kTable;
}

// Needed above all for words ending in "is" or "us", which applyLiaison otherwise leaves unlinked:
// "nous" gains its "z" because it is listed here.
const StringSet& sLiaisonWords() {
    static const StringSet kSet = {"plus",     "nous",   "vous",  "sous",  "dans", "pas",    "mais",
                                   "très",     "jamais", "trois", "moins", "puis", "depuis", "alors",
                                   "toujours", "après",  "dès",   "chez",  "assez"};
    return kSet;
}

const StringSet& tLiaisonWords() {
    static const StringSet kSet = {"tout", "sont",  "ont",    "fait",  "peut",  "doit",    "vont",   "font",
                                   "dont", "quand", "grand",  "petit", "avant", "pendant", "devant", "était",
                                   "est",  "soit",  "furent", "sept",  "huit",  "vingt",   "fort",   "trop"};
    return kSet;
}

// Being listed is not enough: applyLiaison also wants the phonemes to end in the nasal tilde.
const StringSet& nasalLiaisonWords() {
    static const StringSet kSet = {"en",    "on",   "un",  "bien",    "son",   "mon", "ton",
                                   "aucun", "rien", "bon", "certain", "plein", "lun"};
    return kSet;
}

const StringSet& voicedFinalS() {
    static const StringSet kSet = {"six", "dix"};
    return kSet;
}

template <class Table>
bool has(const Table& table, std::string_view key) {
    return table.contains(key);
}

bool isStressMark(char32_t scalar) { return scalar == kPrimary || scalar == kSecondary; }

// Judges a whole user-perceived character by its first scalar, so a letter followed by combining
// marks still counts as a letter.
bool isLetterCharacter(std::string_view character) {
    const auto first = base::text::firstScalar(character);
    return first && base::text::isLetter(*first);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text without its last user-perceived character.
std::string dropLastCharacter(std::string_view text) {
    return std::string(text.substr(0, base::text::previousCharacterBoundary(text, text.size())));
}

// Works on bytes, which suits UTF-8 as long as the separators are ASCII. Empty parts are dropped:
// "a--b" split at "-" gives "a" and "b".
std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::string current;
    for (const char c : text) {
        if (separators.find(c) != std::string_view::npos) {
            if (!current.empty()) parts.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// The compound rule: a hyphenated word read part by part, clitic pronouns
// after the hyphen unstressed or reduced, liaison between the parts.
FrenchTextRules::WordPhonemes compoundPhonemes(const std::string& rest, const FrenchTextRules::Lookup& lookup) {
    // Parts and spoken grow in step, one entry each, because the liaison loop below pairs the
    // spelling and the sound of a part by index.
    const auto parts = splitAt(rest, "-");
    std::vector<FrenchTextRules::WordPhonemes> spoken;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const auto& part = parts[k];
        if (k == 0)
            spoken.push_back(FrenchTextRules::wordPhonemes(
                part, has(unstressedWords(), part) ? Stress::none : Stress::primary, lookup));
        else if (part == "t")
            spoken.push_back({"t", false});
        else if (const auto reduced = reducedClitics().find(part); reduced != reducedClitics().end())
            spoken.push_back({std::string(reduced->second), false});
        else if (has(unstressedClitics(), part))
            spoken.push_back(FrenchTextRules::wordPhonemes(part, Stress::none, lookup));
        else if (part == "moi" || part == "toi")
            spoken.push_back(FrenchTextRules::wordPhonemes(part, Stress::secondary, lookup));
        else
            spoken.push_back(FrenchTextRules::wordPhonemes(part, Stress::primary, lookup));
    }
    FrenchTextRules::WordPhonemes result;
    for (std::size_t k = 0; k < spoken.size(); ++k) {
        // A part links when the next one begins with a vowel sound and has no aspirated h. In
        // "a-t-il" the inserted "t" faces a vowel too, but applyLiaison sees that it already ends
        // in t and adds nothing.
        const bool links =
            k + 1 < spoken.size() && !spoken[k + 1].hAspire && FrenchTextRules::startsWithVowel(spoken[k + 1].phonemes);
        result.phonemes += links ? FrenchTextRules::applyLiaison(parts[k], spoken[k].phonemes) : spoken[k].phonemes;
    }
    // The first part decides whether the word before the compound may link to it.
    if (!spoken.empty()) result.hAspire = spoken[0].hAspire;
    return result;
}

// The word field holds the spelling that liaison goes by: what is left after elided clitics are
// cut, or the last word of a phrase. hAspire stops the preceding word from linking to this item.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

Stress stressClass(const std::string& rest, const std::vector<FrenchTextRules::Token>& tokens, std::size_t index) {
    Stress stress = Stress::primary;
    if (has(unstressedWords(), rest))
        stress = Stress::none;
    else if (has(secondaryWords(), rest))
        stress = Stress::secondary;
    // The end of the text counts as a full stop, so a last word is treated like one before a
    // pause.
    const std::string_view next = index + 1 < tokens.size() ? std::string_view(tokens[index + 1].text) : ".";
    // A weak word regains full stress before a pause: "nous" is unstressed in "nous allons" but
    // primary in "chez nous."
    if (stress != Stress::primary && has(pauseMarks(), next)) stress = Stress::primary;
    return stress;
}

Item wordItem(const FrenchTextRules::Token& token, const std::vector<FrenchTextRules::Token>& tokens, std::size_t index,
              const FrenchTextRules::IsLexiconEntry& isLexiconEntry, const FrenchTextRules::Lookup& lookup) {
    // Lower-casing loses what marks an acronym, so the acronym test below reads token.text
    // instead. The trailing apostrophe is noted before it is stripped, because it tells a lone
    // "l'" from a plain "l".
    std::string lw = base::text::lowercased(token.text);
    const bool endsWithApostrophe = !lw.empty() && lw.back() == '\'';
    while (!lw.empty() && lw.back() == '\'') lw.pop_back();

    if (FrenchTextRules::isSpelledAcronym(token.text))
        return {true, FrenchTextRules::spell(lw), lw, false, token.spaceBefore};

    // Elided clitics: a clitic written alone (l' before a space), then up to
    // two clitics glued to the word (qu'l'on is rare, but j'l'ai is written);
    // a word the lexicon holds whole is never split.
    std::string prefixPhonemes;
    std::string rest = lw;
    if (const auto alone = elisionPrefixes().find(lw); endsWithApostrophe && alone != elisionPrefixes().end()) {
        prefixPhonemes = FrenchPhonology::mapToEspeak(alone->second, "");
        // With rest empty no word is looked up and the item is just the clitic's sound; its empty
        // word also makes applyLiaison leave it alone.
        rest.clear();
    } else {
        // For "j'l'ai" the first round moves "j" to the prefix and leaves "l'ai", the second moves
        // "l" and leaves "ai". The lexicon is asked again for each shortened rest, so a whole
        // entry stops the split at either step.
        for (int split = 0; split < 2; ++split) {
            const auto apostrophe = rest.find('\'');
            if (apostrophe == std::string::npos || isLexiconEntry(rest)) break;
            const auto clitic = elisionPrefixes().find(std::string_view(rest).substr(0, apostrophe));
            if (clitic == elisionPrefixes().end()) break;
            prefixPhonemes += FrenchPhonology::mapToEspeak(clitic->second, "");
            rest = rest.substr(apostrophe + 1);
        }
    }

    // Stress is judged on what follows the clitics, so "qu'il" is as weak as "il".
    const auto stress = stressClass(rest, tokens, index);
    FrenchTextRules::WordPhonemes spoken;
    // The stress sets hold no hyphenated word, so a hyphenated rest arrives here with primary
    // stress and is read part by part.
    if (rest.find('-') != std::string::npos && stress == Stress::primary)
        spoken = compoundPhonemes(rest, lookup);
    else if (!rest.empty())
        spoken = FrenchTextRules::wordPhonemes(rest, stress, lookup);
    return {true, prefixPhonemes + spoken.phonemes, rest, spoken.hAspire, token.spaceBefore};
}

}  // namespace

// Words are runs of letters with inner "'" and "-"; other kept characters become tokens of their
// own. White space yields no token but sets spaceBefore on the next one.
std::vector<FrenchTextRules::Token> FrenchTextRules::tokenize(std::string_view text) {
    std::vector<Token> tokens;
    const auto characters = longTextCharacters(text);
    bool pendingSpace = false;
    for (std::size_t i = 0; i < characters.size();) {
        // A text, or one word of it, can be long: its task may stop it.
        base::checkCancellationEvery(i);
        const auto character = characters[i];
        const auto first = base::text::firstScalar(character).value_or(0);
        if (base::text::isWhiteSpace(first)) {
            pendingSpace = true;
            ++i;
        } else if (base::text::isLetter(first)) {
            std::string word;
            while (i < characters.size()) {
                base::checkCancellationEvery(i);
                if (isLetterCharacter(characters[i])) {
                    // An apostrophe or hyphen joins the word when a letter follows: "dit-il" is
                    // one token, while "mot-" gives "mot" and then "-".
                    word += characters[i++];
                } else if ((characters[i] == "'" || characters[i] == "-") && i + 1 < characters.size() &&
                           isLetterCharacter(characters[i + 1])) {
                    word += characters[i++];
                } else {
                    // A closing apostrophe stays with the word, as in "l' ami"; wordItem relies on
                    // it to recognise a clitic standing alone.
                    if (characters[i] == "'") word += characters[i++];
                    break;
                }
            }
            tokens.push_back({std::move(word), true, pendingSpace});
            pendingSpace = false;
        } else if (base::text::hasNumericType(first) || character == "_") {
            // Numeric characters and "_" are dropped without touching pendingSpace, so a space
            // before them passes to the next token.
            ++i;
        } else {
            tokens.push_back({std::string(character), false, pendingSpace});
            pendingSpace = false;
            ++i;
        }
    }
    return tokens;
}

// Gives the number of tokens used and their phonemes. Punctuation between the words prevents a
// match, since each token must be a word.
std::optional<std::pair<std::size_t, std::string>> FrenchTextRules::matchPhrase(const std::vector<Token>& tokens,
                                                                                std::size_t index) {
    for (const auto& phrase : phrases()) {
        const auto n = phrase.tokens.size();
        // Skips this phrase but goes on, because a shorter one may still fit near the end of the
        // text.
        if (index + n > tokens.size()) continue;
        bool matches = true;
        for (std::size_t j = 0; j < n && matches; ++j)
            matches = tokens[index + j].isWord && base::text::lowercased(tokens[index + j].text) == phrase.tokens[j];
        if (matches) return std::pair{n, std::string(phrase.phonemes)};
    }
    return std::nullopt;
}

bool FrenchTextRules::isSpelledAcronym(std::string_view text) {
    // Rejects text with a lower-case letter, and text without case, for which both conversions
    // change nothing.
    if (base::text::uppercased(text) != text || base::text::lowercased(text) == text) return false;
    const auto characters = base::text::graphemes(text);
    // "A" and "Y" are left to be read as the words "à" and "y" would be written in capitals, not
    // as letter names; "B" is spelled.
    if (characters.size() == 1) return has(letterNames(), base::text::lowercased(text)) && text != "A" && text != "Y";
    // Lengths count user-perceived characters, not bytes. Two to five capitals without a written
    // vowel are spelled, so "SNCF" is and "OTAN" is read as a word.
    if (characters.size() < 2 || characters.size() > 5) return false;
    static const auto kWrittenVowels = base::text::CharacterSet::of("AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ");
    bool hasVowel = false;
    base::text::forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        hasVowel = hasVowel || kWrittenVowels.contains(scalar);
    });
    return !hasVowel;
}

// Characters without a letter name are skipped before stress is given out, so the last name kept
// gets the primary mark. "sncf" yields four names, the first three with secondary stress.
std::string FrenchTextRules::spell(std::string_view lowerWord) {
    std::vector<std::string_view> names;
    for (const auto character : base::text::graphemes(lowerWord))
        if (const auto found = letterNames().find(character); found != letterNames().end())
            names.push_back(found->second);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i)
        out += FrenchPhonology::addStress(names[i], i + 1 == names.size() ? Stress::primary : Stress::secondary);
    return out;
}

FrenchTextRules::WordPhonemes FrenchTextRules::wordPhonemes(const std::string& word, Stress stress,
                                                            const Lookup& lookup) {
    const auto pronunciation = lookup(word);
    if (!pronunciation) {
        // An unknown plain word gives empty phonemes and so falls silent in the output. This test
        // also ends the recursion below, whose parts contain no separators.
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        // Parts are read unstressed and joined first, so the whole word receives one stress rather
        // than one for each part.
        for (const auto& part : splitAt(word, "-'")) joined += wordPhonemes(part, Stress::none, lookup).phonemes;
        return {FrenchPhonology::addStress(joined, stress), false};
    }
    const auto& p = pronunciation->phonemes;
    if (pronunciation->kind == Pronunciation::Kind::lexiconEntry) {
        // A lexicon entry that marks its own primary stress is kept untouched. For other levels,
        // or without a mark, old marks are stripped first so that two sets never mix.
        if (stress == Stress::primary && p.find("ˈ") != std::string::npos) return {p, pronunciation->hAspire};
        return {FrenchPhonology::addStress(FrenchPhonology::stripStress(p), stress), pronunciation->hAspire};
    }
    // Answers of kind ipa still need mapping to the symbols used here. Their aspirated h comes
    // from a leading U+02BC in the string, not from the hAspire field.
    return {FrenchPhonology::addStress(FrenchPhonology::mapToEspeak(p, word), stress),
            base::text::firstScalar(p) == U'\u02BC'};
}

// Leading stress marks are skipped, and the glides j and w count as vowels for liaison. Empty
// phonemes give false, so a silent word attracts no link.
bool FrenchTextRules::startsWithVowel(std::string_view phonemes) {
    std::optional<char32_t> first;
    base::text::forEachScalar(phonemes, [&](char32_t scalar, std::size_t, std::size_t) {
        if (!first && !isStressMark(scalar)) first = scalar;
    });
    return first && (FrenchPhonology::isVowel(*first) || *first == U'j' || *first == U'w');
}

// The spelling chooses the linking consonant and the last sound tells whether it is already heard.
// The caller must have checked that the next word begins with a vowel sound; this method does not
// know it.
std::string FrenchTextRules::applyLiaison(std::string_view word, std::string_view phonemes) {
    std::string w(word);
    std::erase(w, '\'');
    // Taken scalar by scalar, so a nasal vowel ends in its combining tilde, which the "n" case
    // tests for.
    std::optional<char32_t> last;
    base::text::forEachScalar(phonemes, [&](char32_t scalar, std::size_t, std::size_t) {
        if (!isStressMark(scalar)) last = scalar;
    });
    std::string out(phonemes);
    if (w.empty() || !last) return out;
    const auto P = *last;
    // One byte is enough: the cases are ASCII letters, and the last byte of an accented letter in
    // UTF-8 matches none of them.
    const auto L = w.back();
    static const base::text::Regex kKeepsS("(is|us|és)$");
    static const base::text::Regex kLinksT("(ait|aient|eut|ont)$");
    switch (L) {
        case 's':
        case 'x':
        case 'z':
            // The final s or z is already sounded. "six" turns "sis" into "siz", a word in "es"
            // adds a linking "z" after the sound, and others stay as they are.
            if (P == U's' || P == U'z') {
                if (has(voicedFinalS(), w)) return dropLastCharacter(out) + "z";
                return endsWith(w, "es") ? out + "z" : out;
            }
            // The listed words come before the pattern, which would hold them back: "jamais" ends
            // in "is" yet links, while "avis" does not.
            if (has(sLiaisonWords(), w)) return out + "z";
            return kKeepsS.isMatch(w) ? out : out + "z";
        case 'n': return has(nasalLiaisonWords(), w) && P == U'\u0303' ? out + "n" : out;
        case 't':
        case 'd':
            // Must precede the t/d test below, which would return a verb form in "ent" unchanged
            // when its stem already ends in one of those sounds.
            if (endsWith(w, "ent") && FrenchPhonology::isConsonant(P)) return out + "t";
            if (P == U't' || P == U'd') return out;
            if (has(tLiaisonWords(), w) || kLinksT.isMatch(w)) return out + "t";
            return out;
        // The final f is voiced rather than followed by a new sound: "nœf" becomes "nœv".
        case 'f': return w == "neuf" && P == U'f' ? dropLastCharacter(out) + "v" : out;
        case 'p': return (w == "trop" || w == "beaucoup") && P != U'p' ? out + "p" : out;
        default: return out;
    }
}

std::string FrenchTextRules::join(const std::vector<Piece>& pieces) {
    std::string out;
    bool pendingSpace = false;
    bool lastWasWord = false;
    for (const auto& piece : pieces) {
        if (piece.text.empty()) {
            // A silent piece leaves its space to the next one, so its neighbours do not run
            // together and no double space appears.
            pendingSpace = pendingSpace || piece.spaceBefore;
            continue;
        }
        // Two words in a row are parted even without a written space, as when digits between them
        // were dropped. Punctuation attaches unless the text had a space before it.
        if (!out.empty() && (pendingSpace || piece.spaceBefore || (piece.isWord && lastWasWord))) out += ' ';
        out += piece.text;
        lastWasWord = piece.isWord;
        pendingSpace = false;
    }
    return out;
}

std::optional<FrenchTextRules::Pronunciation> FrenchTextRules::lookup(const std::string& word,
                                                                      const RoveruZedLexicon& lexicon) {
    // An override is returned before the aspirated-h list is read, so such a word can be linked
    // to.
    if (const auto found = citationOverrides().find(word); found != citationOverrides().end())
        return Pronunciation{Pronunciation::Kind::ipa, std::string(found->second), false};
    const auto lower = base::text::lowercased(word);
    const bool hAspire = lexicon.hAspireWords.contains(lower);
    // The exact spelling goes first, so an entry with capitals can differ from its lower-case
    // twin.
    if (const auto found = lexicon.caseSensitive.find(word); found != lexicon.caseSensitive.end())
        return Pronunciation{Pronunciation::Kind::lexiconEntry, found->second, hAspire};
    if (const auto found = lexicon.lower.find(lower); found != lexicon.lower.end())
        return Pronunciation{Pronunciation::Kind::lexiconEntry, found->second, hAspire};
    return std::nullopt;
}

std::string FrenchTextRules::phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry,
                                       const Lookup& lookup) {
    // The typographic apostrophe must become "'" before tokenizing, because the word rules and the
    // clitic split know just that form.
    const auto tokens = tokenize(composedWithReplacements(text, {{U'\u2019', "'"}, {U'«', "“"}, {U'»', "”"}}));
    std::vector<Item> items;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // A long text is read word by word for a while: its task may stop it.
        base::checkCancellation();
        const auto& token = tokens[i];
        if (!token.isWord) {
            items.push_back({false, token.text, "", false, token.spaceBefore});
        } else if (const auto phrase = matchPhrase(tokens, i)) {
            // Liaison after the phrase goes by the spelling of its last word: "monde" for "tout le
            // monde".
            items.push_back({true, phrase->second, base::text::lowercased(tokens[i + phrase->first - 1].text), false,
                             token.spaceBefore});
            // The loop's own increment makes the last step, so a phrase of three tokens moves i on
            // by two here.
            i += phrase->first - 1;
        } else {
            items.push_back(wordItem(token, tokens, i, isLexiconEntry, lookup));
        }
    }
    std::vector<Piece> pieces;
    pieces.reserve(items.size());
    // A separate loop because liaison depends on the phonemes of the following item, which must be
    // complete first.
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        // Punctuation between two words is an item of its own and so blocks the link. The added
        // consonant belongs to the first word, before the space: "le" for "les" becomes "lez"
        // before "amis".
        const bool links = item.isWord && k + 1 < items.size() && items[k + 1].isWord && !items[k + 1].hAspire &&
                           startsWithVowel(items[k + 1].phonemes);
        pieces.push_back(
            {item.isWord, links ? applyLiaison(item.word, item.phonemes) : item.phonemes, item.spaceBefore});
    }
    std::string joined = join(pieces);
    // A stop asked for during the last steps ends the call all the same.
    base::checkCancellation();
    return joined;
}

FrenchG2P::FrenchG2P(RoveruZedLexicon lexicon, Fallback fallback, FrenchG2PLimits limits)
    : lexicon_(std::move(lexicon)), fallback_(std::move(fallback)), limits_(limits) {}

// Looks at the lexicon maps alone; neither the citation overrides nor cached fallback answers keep
// a word from being split at its apostrophe.
bool FrenchG2P::isLexiconEntry(const std::string& word) const {
    return lexicon_.caseSensitive.contains(word) || lexicon_.lower.contains(base::text::lowercased(word));
}

// Takes the same mutex as phonemize, so it waits until a running call ends.
std::size_t FrenchG2P::cachedWordCount() const {
    std::lock_guard lock(mutex_);
    return fallbackCache_.size();
}

// The lock covers the fallback calls as well, so calls on one object run one after another.
std::string FrenchG2P::phonemize(std::string_view text) {
    std::lock_guard lock(mutex_);
    const FrenchTextRules::IsLexiconEntry isEntry = [this](const std::string& word) { return isLexiconEntry(word); };

    std::vector<std::string> missing;
    // The phonemes of this pass are thrown away; it is run for its lookups. Returning nothing for
    // a compound makes wordPhonemes ask for its parts, which are then collected too.
    FrenchTextRules::phonemize(text, isEntry, [&](const std::string& word) {
        auto found = FrenchTextRules::lookup(word, lexicon_);
        if (!found) missing.push_back(word);
        return found;
    });

    // Words asked this call but not kept (the cache is full): their answers
    // hold for this call only.
    std::unordered_map<std::string, std::string> uncached;
    for (const auto& word : missing) {
        // Repeated words are asked once. An empty answer is stored as well, so a word the fallback
        // could not read is not asked again while it stays cached.
        if (fallbackCache_.contains(word) || uncached.contains(word)) continue;
        // Words with apostrophes or hyphens are asked for part by part.
        const auto characters = base::text::graphemes(word);
        // The limit is in bytes, so "é" takes two in composed form. A word refused here stays
        // without an answer and is silent in the second pass.
        if (word.size() > limits_.maximumFallbackWordBytes || characters.empty() ||
            !std::ranges::all_of(characters, isLetterCharacter))
            continue;
        auto answer = fallback_ ? fallback_(word).value_or("") : std::string();
        // Nothing is evicted here: once the cache is full, later answers live in uncached, which
        // keeps repeats within this text from being asked again.
        if (fallbackCache_.size() < limits_.maximumCachedWords)
            fallbackCache_.emplace(word, std::move(answer));
        else
            uncached.emplace(word, std::move(answer));
    }

    return FrenchTextRules::phonemize(text, isEntry, [&](const std::string& word) {
        // The lexicon and overrides are asked first, as in the first pass, so both passes look up
        // the same words.
        if (auto found = FrenchTextRules::lookup(word, lexicon_)) return found;
        for (const auto* cache : {&fallbackCache_, &uncached}) {
            const auto cached = cache->find(word);
            // An empty answer counts as no pronunciation, which lets wordPhonemes treat the word
            // as unknown.
            if (cached != cache->end() && !cached->second.empty())
                return std::optional(
                    FrenchTextRules::Pronunciation{FrenchTextRules::Pronunciation::Kind::ipa, cached->second, false});
        }
        return std::optional<FrenchTextRules::Pronunciation>();
    });
}

}  // namespace ossavin
