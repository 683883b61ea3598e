/*
 * Turns English text into IPA and then into the token ids of the symbol table. phonemize()
 * normalises the text, splits it into words and single marks, and tries each token against a chain
 * of sources: punctuation, letter-name overrides, lexicons, spelling of short capital runs, the
 * G2P fallback, and last the raw spelling. Lexicon and G2P results pass through
 * expandMisakiShorthand() before they are joined with spaces. encode() then maps each character of
 * that string to its position in symbols(). The tables are built on first use and only read
 * afterwards.
 */
#include "ossavin/tts/styletts2/styletts2_phonemizer.h"

#include <algorithm>

#include "base/concurrency/cancellation.h"
#include "base/error/error.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/shared/english_text_normalizer.h"
#include "ossavin/tts/shared/long_text_characters.h"
#include "ossavin/tts/styletts2/styletts2_error.h"

namespace ossavin {

namespace {

// Order matters, since a symbol's position becomes its id. The tail makes three symbols, not four:
// the combining mark U+0329 joins the apostrophe before it, then come a plain apostrophe and
// U+1D7B. Splitting by code point would shift the ids of the last two.
constexpr std::string_view kIpaLetters =
    "ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘"
    "'\u0329'\u1D7B";

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

std::string concatenated(const std::vector<std::string>& tokens) { return joined(tokens, ""); }

// Walked a character at a time: a word token, which can be as long as the
// text, is told by its first character.
bool isPunctuationToken(std::string_view token) {
    // An empty token would count as punctuation, so phonemize() skips empty ones first. The
    // hyphen, apostrophe and brackets are not in the set and go on to the lexicon and G2P.
    const auto& set = StyleTTS2TextCleaner::punctuation();
    for (std::size_t begin = 0; begin < token.size();) {
        const std::size_t end = base::text::nextCharacterBoundary(token, begin);
        if (std::find(set.begin(), set.end(), token.substr(begin, end - begin)) == set.end()) return false;
        begin = end;
    }
    return true;
}

// The size is in bytes, which equals letters here because only A to Z pass. "USB" qualifies; "A",
// "USB3" and "ABCDEF" do not.
bool isShortCapitalRun(std::string_view word) {
    if (word.size() < 2 || word.size() > 5) return false;
    return std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Lower-cased, keeping letters and marks, decimal digits and the apostrophe.
std::string normalizeKey(std::string_view word) {
    std::string key;
    // Hyphens drop out, so "Well-known" becomes "wellknown", and a lone "-" becomes an empty key.
    base::text::forEachScalar(base::text::lowercased(word), [&](char32_t c, std::size_t, std::size_t) {
        if (base::text::isLetter(c) || base::text::isMark(c) || base::text::isDecimalDigit(c) || c == U'\'')
            base::text::appendScalar(key, c);
    });
    return key;
}

// The pointer refers into the lexicon itself and is valid only while that entry exists.
const std::vector<std::string>* find(const PhonemeLexicon& lexicon, const std::string& key) {
    auto it = lexicon.find(key);
    return it == lexicon.end() ? nullptr : &it->second;
}

}  // namespace

namespace StyleTTS2TextCleaner {

const std::vector<std::string>& punctuation() {
    static const std::vector<std::string> value{";",      ":",      ",",      ".",      "!",  "?",
                                                "\u00A1", "\u00BF", "\u2014", "\u2026", "\"", "\u00AB",
                                                "\u00BB", "\u201C", "\u201D", " "};
    return value;
}

std::string_view ipaLetters() { return kIpaLetters; }

// Ids are positions in this list: the pad is 0, the sixteen punctuation marks are 1 (";") to 16
// (the space), and the letters begin at 17, followed by the IPA symbols. Inserting or moving an
// entry changes the ids after it, so the order must stay as the models expect it.
const std::vector<std::string>& symbols() {
    static const std::vector<std::string> value = [] {
        std::vector<std::string> out{std::string(padSymbol)};
        for (const auto& p : punctuation()) out.push_back(p);
        for (char c : letters) out.emplace_back(1, c);
        for (auto cluster : base::text::graphemes(kIpaLetters)) out.emplace_back(cluster);
        return out;
    }();
    return value;
}

const std::unordered_map<std::string, std::int32_t>& dictionary() {
    static const std::unordered_map<std::string, std::int32_t> value = [] {
        std::unordered_map<std::string, std::int32_t> out;
        const auto& list = symbols();
        // Should a symbol occur twice, its later position wins.
        for (std::size_t i = 0; i < list.size(); ++i) out[list[i]] = static_cast<std::int32_t>(i);
        return out;
    }();
    return value;
}

std::size_t vocabularySize() { return symbols().size(); }

// Characters without an entry are dropped silently, so there may be fewer ids than characters. A
// letter carrying a combining mark is looked up as one unit and, if that unit is unknown, the
// letter goes too. A space followed by ";" with the pad gives 0, 16, 1.
std::vector<std::int32_t> encode(std::string_view phonemes, bool prependPad) {
    std::vector<std::int32_t> ids;
    if (prependPad) ids.push_back(0);
    const auto& table = dictionary();
    forEachCharacterOfLongText(phonemes, [&](std::string_view cluster) {
        auto it = table.find(std::string(cluster));
        if (it != table.end()) ids.push_back(it->second);
    });
    return ids;
}

std::unordered_set<std::string> allowedTokens() {
    const auto& list = symbols();
    return {list.begin(), list.end()};
}

}  // namespace StyleTTS2TextCleaner

// Both lexicon pointers must be set, as lookups dereference them without a test; they may point to
// empty lexicons. The fallback may be empty, and unknown words then pass through as spelled.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(EnglishLexicons lexicons, Fallback fallback)
    : lexicons_(std::move(lexicons)), fallback_(std::move(fallback)) {}

// Five capitals each stand for a diphthong, so "hˈO" becomes "hˈoʊ". Left unexpanded, they would
// be encoded as single Latin letters.
std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view tokens) {
    std::string out;
    for (auto cluster : base::text::graphemes(tokens)) {
        if (cluster == "A")
            out += "eɪ";
        else if (cluster == "I")
            out += "aɪ";
        else if (cluster == "O")
            out += "oʊ";
        else if (cluster == "W")
            out += "aʊ";
        else if (cluster == "Y")
            out += "ɔɪ";
        else
            out += cluster;
    }
    return out;
}

// The first scalar of a character decides its kind, so combining marks stay with their letter.
// Letters, digits, apostrophes and hyphens gather into words, and any other visible character
// becomes a token of its own: "don't stop-go!" gives "don't", "stop-go" and "!", while "3.14"
// gives "3", "." and "14".
std::vector<std::string> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    auto flush = [&] {
        if (!current.empty()) tokens.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is cleared before the next word.
        current.clear();
    };
    forEachCharacterOfLongText(text, [&](std::string_view cluster) {
        const char32_t first = base::text::firstScalar(cluster).value_or(0);
        if (base::text::isWhiteSpace(first)) {
            flush();
        } else if (base::text::isAlphabetic(first) || base::text::hasNumericType(first) || first == U'\'' ||
                   first == U'-') {
            current += cluster;
        } else {
            flush();
            tokens.emplace_back(cluster);
        }
    });
    flush();
    return tokens;
}

// Goes from the most exact match to the loosest: the spelling as written, then the normalised key
// in the case-sensitive lexicon, then the same key in the general one. An entry without phonemes
// is still returned as a hit; phonemize() treats it as a miss.
std::optional<std::vector<std::string>> StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    if (const auto* hit = find(*lexicons_.caseSensitive, word)) return *hit;
    const std::string key = normalizeKey(word);
    if (key.empty()) return std::nullopt;
    if (const auto* hit = find(*lexicons_.caseSensitive, key)) return *hit;
    if (const auto* hit = find(*lexicons_.word, key)) return *hit;
    return std::nullopt;
}

// All or nothing: one character without a usable case-sensitive entry gives nullopt, so no word is
// half spelled. "USB" needs entries for "U", "S" and "B", and the three names are joined with
// spaces.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(std::string_view word) const {
    std::vector<std::string> letters;
    for (auto cluster : base::text::graphemes(word)) {
        const auto* tokens = find(*lexicons_.caseSensitive, std::string(cluster));
        if (!tokens || tokens->empty()) return std::nullopt;
        letters.push_back(expandMisakiShorthand(concatenated(*tokens)));
    }
    if (letters.empty()) return std::nullopt;
    return joined(letters, " ");
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view text) const {
    const std::string trimmed = base::text::trimmed(text);
    // Blank text is not an error: it gives an empty string, which encode() turns into the pad id
    // alone.
    if (trimmed.empty()) return {};
    const std::vector<std::string> tokens = splitWords(EnglishTextNormalizer::normalize(trimmed));

    std::vector<std::string> output;
    // Becomes true once a token is punctuation or gets phonemes; a word passed through as spelled
    // does not count. If it is still false after the loop, the whole text has failed.
    bool resolved = false;
    std::size_t lexiconHits = 0;
    std::size_t g2pHits = 0;
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    for (const auto& token : tokens) {
        // A long text is read word by word for a while: its task may stop it.
        base::checkCancellation();
        if (token.empty()) continue;
        if (isPunctuationToken(token)) {
            output.push_back(token);
            resolved = true;
            continue;
        }
        // Tested before the lexicon so that the letter-name reading beats an ordinary entry for
        // the same spelling. If a letter is missing, the token carries on down the chain.
        if (overrides.contains(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + token +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                           "pronunciation");
        }
        if (auto hit = lookupLexicon(token); hit && !hit->empty()) {
            output.push_back(expandMisakiShorthand(concatenated(*hit)));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Comes after the lexicon, so a capitalised word with an entry keeps its pronunciation and
        // only unknown runs are spelled out.
        if (isShortCapitalRun(token)) {
            if (auto spelled = spellAsLetterNames(token)) {
                output.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        try {
            std::optional<std::vector<std::string>> phonemes;
            if (fallback_) phonemes = fallback_(token);
            if (phonemes && !phonemes->empty()) {
                output.push_back(expandMisakiShorthand(concatenated(*phonemes)));
                ++g2pHits;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token + "'; passing graphemes");
                output.push_back(token);
            }
        } catch (const base::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + token + "': " + error.what() + "; passing graphemes");
            output.push_back(token);
        }
    }
    if (!lexicons_.word->empty()) {
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens — lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pHits));
    }
    if (!resolved) {
        // Steps over whole characters, up to 40, so the excerpt in the message does not end inside
        // a UTF-8 sequence.
        std::size_t headEnd = 0;
        for (int count = 0; count < 40 && headEnd < text.size(); ++count)
            headEnd = base::text::nextCharacterBoundary(text, headEnd);
        const std::string_view head = text.substr(0, headEnd);
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" + std::string(head) +
                                                  "')");
    }
    // Punctuation gets spaces around it as well, and since the space is itself a symbol, each one
    // becomes token 16 in encode().
    return joined(output, " ");
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace ossavin
