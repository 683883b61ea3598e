/*
 * Turns English text into one phoneme string. splitWords cuts the text into words and single
 * marks; phonemize resolves each word, hangs allowed punctuation on the piece before it and joins
 * the pieces with spaces. resolveWord tries its sources in a fixed order and takes the first
 * answer, with the caller's fallback last; compounds and possessives go back into it with shorter
 * words. What a call gathers lives in its own Run, not in the object. Cancellation is checked
 * between steps because both the text and a single word can be very long.
 */
#include "ossavin/tts/kokoro/g2p/english/roveru_zed_english_phonemizer.h"

#include <algorithm>
#include <array>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "base/text/ascii.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/english_text_normalizer.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

namespace text = base::text;

// Words whose leading apostrophe belongs to them rather than opening a quotation. Entries must be
// lower case with a plain apostrophe, since candidates are folded and lower-cased before the
// comparison.
constexpr std::array<std::string_view, 6> kKnownLeadingApostropheWords = {"'cause", "'em",   "'til",
                                                                          "'tis",   "'twas", "'twere"};
// Final sounds after which a possessive is a plain "s"; withPossessiveEnding compares them with
// the last character of the stem's phonemes.
constexpr std::array<std::string_view, 5> kVoicelessNonSibilants = {"p", "t", "k", "f", "θ"};
constexpr std::array<std::string_view, 6> kSibilants = {"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
// The most words one warning names when the fallback left words out.
constexpr std::size_t kMaximumNamedSkippedWords = 20;

// Created at the first call, which the language makes thread-safe for a static local.
const AppLogger& phonemizerLogger() {
    static const AppLogger logger("RoveruZedEnglishPhonemizer");
    return logger;
}

template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view value) {
    for (auto member : set)
        if (member == value) return true;
    return false;
}

// Classification goes by the first scalar, so a letter followed by combining marks still counts as
// a letter. An empty string gives scalar 0, which belongs to none of the classes below.
char32_t firstOf(std::string_view character) { return text::firstScalar(character).value_or(0); }
bool isLetterCharacter(std::string_view c) { return text::isLetter(firstOf(c)); }
bool isNumberCharacter(std::string_view c) { return text::isNumber(firstOf(c)); }
bool isWhiteSpaceCharacter(std::string_view c) { return text::isWhiteSpace(firstOf(c)); }

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Unicode lower case; the same as ASCII lower case for ASCII text, which is
// what most words are, without ICU's cost.
std::string lowerCased(std::string_view word) {
    return isAscii(word) ? text::asciiLowercased(word) : text::lowercased(word);
}

// Makes the two curly single quotes and the modifier apostrophe plain, because the splitter, the
// possessive tests and the word list look for the plain one.
std::string foldApostrophes(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    text::forEachScalar(input, [&](char32_t scalar, std::size_t begin, std::size_t end) {
        if (scalar == U'\u2019' || scalar == U'\u2018' || scalar == U'\u02BC')
            out += '\'';
        else
            out.append(input.substr(begin, end - begin));
    });
    return out;
}

// The whole run of letters after the apostrophe must match: "'Twas" is found as "'twas", while
// "'embers" is not taken for "'em".
bool startsKnownLeadingApostropheWord(const std::vector<std::string_view>& characters, std::size_t apostrophe) {
    std::size_t i = apostrophe + 1;
    if (i >= characters.size() || !isLetterCharacter(characters[i])) return false;
    std::string run;
    while (i < characters.size() && isLetterCharacter(characters[i])) run += characters[i++];
    const auto candidate = "'" + lowerCased(run);
    return isOneOf(kKnownLeadingApostropheWords, candidate);
}

// The lookup key of a word from its lower-cased form: letters, decimal
// digits and apostrophes only.
std::string normalizeKey(std::string_view lowered) {
    static const auto letters = text::CharacterSet::letters();
    std::string key;
    text::forEachScalar(lowered, [&](char32_t scalar, std::size_t, std::size_t) {
        if (letters.contains(scalar) || text::isDecimalDigit(scalar) || scalar == U'\'')
            text::appendScalar(key, scalar);
    });
    return key;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string joined(const std::vector<std::string>& tokens, std::string_view separator = {}) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += separator;
        out += tokens[i];
    }
    return out;
}

// The ending follows the last sound, not the spelling: after t it is "s", after s it is "ᵻz",
// after ɡ or a vowel it is "z". An empty stem would get a bare "z", so callers rule that out
// first.
std::string withPossessiveEnding(const std::string& stemPhonemes) {
    const auto characters = text::graphemes(stemPhonemes);
    const std::string_view last = characters.empty() ? std::string_view{} : characters.back();
    if (isOneOf(kVoicelessNonSibilants, last)) return stemPhonemes + "s";
    if (isOneOf(kSibilants, last)) return stemPhonemes + "ᵻz";
    return stemPhonemes + "z";
}

// The word without its last two characters (the "'s" of a possessive).
std::string possessiveStem(const std::string& word) {
    const auto boundaries = text::graphemeBoundaries(word);
    // Boundaries include both ends, so "dog's" has 6 and the one at index 3 ends "dog". Fewer than
    // 3 means fewer than two characters to remove.
    if (boundaries.size() < 3) return {};
    return word.substr(0, boundaries[boundaries.size() - 3]);
}

}  // namespace

// What one phonemize call gathers beside the phonemes.
struct RoveruZedEnglishPhonemizer::Run {
    // A reference, so a Run must not outlive the phonemize call that received the fallback.
    const Fallback& fallback;
    std::vector<std::string> skipped;  // keys the fallback gave nothing for
};

// lexicons.caseSensitive and lexicons.word must both be set, as the lookups dereference them
// directly.
RoveruZedEnglishPhonemizer::RoveruZedEnglishPhonemizer(EnglishLexicons lexicons,
                                                       std::unordered_map<std::string, std::string> customLexicon,
                                                       std::unordered_set<std::string> allowedPunctuation)
    : lexicons_(std::move(lexicons)),
      customLexicon_(std::move(customLexicon)),
      allowedPunctuation_(std::move(allowedPunctuation)) {}

// Letters, numbers and hyphens gather in the buffer; white space ends a word and any other sign
// becomes a token of its own. "Don't stop!" gives "Don't", "stop" and "!". Hyphenated words stay
// whole so that resolveWord can look them up before taking them apart.
std::vector<std::string> RoveruZedEnglishPhonemizer::splitWords(std::string_view input) {
    const std::string folded = foldApostrophes(input);
    // The characters are views, so the folded string has to stay alive and unchanged through the
    // loop.
    const auto characters = longTextCharacters(folded);
    std::vector<std::string> tokens;
    std::string buffer;
    const auto flush = [&] {
        if (!buffer.empty()) tokens.push_back(std::move(buffer));
        // A moved-from string has an unspecified value; clearing makes it a known empty buffer
        // again.
        buffer.clear();
    };
    for (std::size_t i = 0; i < characters.size(); ++i) {
        // A long text has millions of characters: its task may stop it between them.
        base::checkCancellationEvery(i);
        const auto c = characters[i];
        if (isWhiteSpaceCharacter(c)) {
            flush();
        } else if (isLetterCharacter(c) || isNumberCharacter(c) || c == "-") {
            buffer += c;
        } else if (c == "'") {
            // An apostrophe stays in a word when a letter or number follows, as in "don't". After
            // a word with neither following, as in "dogs' ", it ends the word and stands alone.
            // With no word begun it opens one of the known words or is a mark of its own.
            const bool wordFollows = i + 1 < characters.size() &&
                                     (isLetterCharacter(characters[i + 1]) || isNumberCharacter(characters[i + 1]));
            if (!buffer.empty() && wordFollows) {
                buffer += c;
            } else if (!buffer.empty()) {
                flush();
                tokens.emplace_back(c);
            } else if (startsKnownLeadingApostropheWord(characters, i)) {
                buffer += c;
            } else {
                tokens.emplace_back(c);
            }
        } else {
            flush();
            tokens.emplace_back(c);
        }
    }
    // The last word has no separator after it to end it.
    flush();
    return tokens;
}

// Throws for blank input and for input that leaves no phonemes. A word nobody can pronounce is
// left out and the rest still comes back, but an error thrown by the fallback ends the call.
std::string RoveruZedEnglishPhonemizer::phonemize(std::string_view input, const Fallback& fallback) const {
    const std::string trimmedText = text::trimmed(input);
    if (trimmedText.empty()) throw RoveruZedError::inputProcessingFailed("(empty input)");

    Run run{fallback, {}};
    std::vector<std::string> pieces;
    for (const auto& token : splitWords(trimmedText)) {
        // A long text is read word by word for a while: its task may stop it.
        base::checkCancellation();
        if (token.empty()) continue;
        // One character: its first boundary is its end (a word can be megabytes long).
        const bool oneCharacter = text::nextCharacterBoundary(token, 0) == token.size();
        // A lone "-" was gathered as a word by splitWords and is treated as punctuation here; a
        // single letter or digit goes on to be resolved.
        if (oneCharacter && !isLetterCharacter(token) && !isNumberCharacter(token)) {
            if (!allowedPunctuation_.contains(token)) continue;
            // Punctuation joins the piece before it without a space: "Hello, world!" gives two
            // pieces, ending in "," and "!". At the very start there is nothing to join, so the
            // mark becomes a piece itself, and after a word left out it lands on the last word
            // kept.
            if (pieces.empty())
                pieces.push_back(token);
            else
                pieces.back() += token;
            continue;
        }
        if (auto phonemes = resolveWord(token, true, run)) pieces.push_back(std::move(*phonemes));
    }

    // One summary for the call. The count covers every entry, repeats included, while the names
    // stop at 20 to keep the line short.
    if (!run.skipped.empty()) {
        std::string named;
        for (std::size_t i = 0; i < run.skipped.size() && i < kMaximumNamedSkippedWords; ++i)
            named += (i ? ", '" : "'") + run.skipped[i] + "'";
        if (run.skipped.size() > kMaximumNamedSkippedWords) named += ", …";
        phonemizerLogger().warning("Left out " + std::to_string(run.skipped.size()) +
                                   (run.skipped.size() == 1 ? " word" : " words") +
                                   " that no lexicon or G2P model could pronounce: " + named);
    }

    std::string result = joined(pieces, " ");
    // A stop asked after the last word's check is reported, not the phonemes.
    base::checkCancellation();
    if (result.empty())
        throw RoveruZedError::inputProcessingFailed("produced no phonemes for input '" + trimmedText + "'");
    return result;
}

// The spelling as written goes before the key. As the key is lower-cased, an entry "kokoro" also
// serves "Kokoro", while an entry "Kokoro" serves that spelling alone.
std::optional<std::string> RoveruZedEnglishPhonemizer::lookupCustom(const std::string& word,
                                                                    const std::string& key) const {
    if (customLexicon_.empty()) return std::nullopt;
    for (const auto* candidate : {&word, &key}) {
        const auto found = customLexicon_.find(*candidate);
        if (found != customLexicon_.end()) return found->second;
    }
    return std::nullopt;
}

// The case-sensitive lexicon is asked first, so an entry for "Polish" can differ from the one for
// "polish".
std::optional<std::string> RoveruZedEnglishPhonemizer::lookupMisakiWord(const std::string& word,
                                                                        const std::string& lowered,
                                                                        const std::string& key) const {
    const std::pair<const PhonemeLexicon*, const std::string*> lookups[] = {{lexicons_.caseSensitive.get(), &word},
                                                                            {lexicons_.caseSensitive.get(), &key},
                                                                            {lexicons_.word.get(), &lowered},
                                                                            {lexicons_.word.get(), &key}};
    for (const auto& [map, candidate] : lookups) {
        const auto found = map->find(*candidate);
        if (found == map->end()) continue;
        // An entry without phonemes ends the search with no result; the remaining lookups are not
        // tried.
        if (found->second.empty()) return std::nullopt;
        return joined(found->second);
    }
    return std::nullopt;
}

// All or nothing: one letter without an entry gives no result, so a word is not half spelled. The
// letters are looked up in the case given, and their names are separated by spaces like words.
std::optional<std::string> RoveruZedEnglishPhonemizer::spellAsLetterNames(std::string_view word) const {
    const auto letters = text::graphemes(word);
    if (letters.empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto letter : letters) {
        const auto found = lexicons_.caseSensitive->find(std::string(letter));
        if (found == lexicons_.caseSensitive->end() || found->second.empty()) return std::nullopt;
        names.push_back(joined(found->second));
    }
    return joined(names, " ");
}

// Looks up the stem of a hyphenated possessive as one entry: "mother-in-law's" tries
// "mother-in-law" and adds the ending. The stem is not split or spelled here; if it is not listed,
// the later steps handle the word.
std::optional<std::string> RoveruZedEnglishPhonemizer::resolveWholeCompoundPossessive(
    const std::string& word, const std::string& lowered) const {
    if (word.find('-') == std::string::npos || !endsWith(lowered, "'s")) return std::nullopt;
    const auto stem = possessiveStem(word);
    if (stem.empty() || stem.back() == '\'') return std::nullopt;
    const auto stemLowered = lowerCased(stem);
    const auto stemKey = normalizeKey(stemLowered);
    auto phonemes = lookupCustom(stem, stemKey);
    if (!phonemes) phonemes = lookupMisakiWord(stem, stemLowered, stemKey);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveEnding(*phonemes);
}

std::optional<std::string> RoveruZedEnglishPhonemizer::resolveHyphenatedCompound(const std::string& word,
                                                                                 bool allowFallback, Run& run) const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The bound includes the length itself: after a trailing hyphen start equals the size, where
    // substr still returns an empty part.
    while (start <= word.size()) {
        const auto dash = word.find('-', start);
        const auto part = word.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
        if (!part.empty()) parts.push_back(part);
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // Empty parts were dropped, so "-foo" has one part and is no compound. Refusing it also keeps
    // resolveWord from being called again with little more than the same word.
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> resolved;
    for (const auto& part : parts) {
        auto phonemes = resolveWord(part, allowFallback, run);
        // One part without phonemes fails the compound, and resolveWord goes on with the whole
        // word.
        if (!phonemes || phonemes->empty()) return std::nullopt;
        resolved.push_back(std::move(*phonemes));
    }
    return joined(resolved, " ");
}

// Serves words such as "FBI's", whose stem is resolved like any word, here perhaps as letter
// names, and then given its ending. A bare "'s" has no stem and is turned away.
std::optional<std::string> RoveruZedEnglishPhonemizer::resolvePossessive(const std::string& word,
                                                                         const std::string& lowered, Run& run) const {
    if (!endsWith(lowered, "'s") || text::graphemeCount(lowered) <= 2) return std::nullopt;
    const auto stem = possessiveStem(word);
    if (stem.empty() || stem.back() == '\'') return std::nullopt;
    // The stem may not use the fallback. If no other source knows it, the whole word with its
    // ending goes to the fallback instead, provided the caller allows that.
    const auto phonemes = resolveWord(stem, false, run);
    if (!phonemes || phonemes->empty()) return std::nullopt;
    return withPossessiveEnding(*phonemes);
}

// The order decides the pronunciation: custom entries beat everything, and listed words beat
// anything put together from parts. Each recursive call gets a shorter word, so the recursion
// ends. With allowFallback false an unknown word returns nothing and is not recorded as skipped.
std::optional<std::string> RoveruZedEnglishPhonemizer::resolveWord(const std::string& word, bool allowFallback,
                                                                   Run& run) const {
    // A word can be a whole long text: each pass over it is followed by a
    // check, so that a stop asked during one ends the work after it.
    const std::string lowered = lowerCased(word);
    base::checkCancellation();
    const std::string key = normalizeKey(lowered);
    base::checkCancellation();

    if (auto custom = lookupCustom(word, key)) return custom;

    // Matched in the case as written, and before the lexicons, so that a listed pronunciation does
    // not win over the letter names.
    if (EnglishInitialisms::letterNameOverrides().contains(word)) {
        if (auto spelled = spellAsLetterNames(word)) return spelled;
        phonemizerLogger().warning("Letter-name override '" + word +
                                   "' unspellable (missing per-letter lexicon entries); "
                                   "falling back to the bundled pronunciation");
    }

    if (auto entry = lookupMisakiWord(word, lowered, key)) return entry;

    // ASCII capitals are one character each.
    if (word.size() >= 2 && word.size() <= 5 &&
        std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        if (auto spelled = spellAsLetterNames(word)) return spelled;

    // Must come before the split below, which would resolve "mother", "in" and "law's" separately
    // and leave the entry for the whole unused.
    if (auto whole = resolveWholeCompoundPossessive(word, lowered)) return whole;

    if (word.find('-') != std::string::npos)
        if (auto compound = resolveHyphenatedCompound(word, allowFallback, run)) return compound;

    if (auto possessive = resolvePossessive(word, lowered, run)) return possessive;

    if (!allowFallback || key.empty()) return std::nullopt;
    base::checkCancellation();
    std::optional<std::vector<std::string>> spelled;
    try {
        // The fallback is given the key, not the word as written: lower case, with hyphens and
        // other signs gone.
        spelled = run.fallback(key);
    } catch (const std::exception& error) {
        phonemizerLogger().warning("G2P failed on word '" + key + "': " + error.what());
        // A thrown error reaches the caller of phonemize, unlike an empty answer, which costs just
        // this word.
        throw;
    }
    // The fallback need not check for a stop itself.
    base::checkCancellation();
    if (!spelled || spelled->empty()) {
        phonemizerLogger().warning("G2P returned nil for word '" + key + "' — skipping");
        run.skipped.push_back(key);
        return std::nullopt;
    }
    return joined(*spelled);
}

}  // namespace ossavin
