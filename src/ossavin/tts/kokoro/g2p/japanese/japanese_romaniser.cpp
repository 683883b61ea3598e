/*
 * Turns Japanese text into a phoneme string. phonemize drives the run: tokenizer words become Word
 * records with a hiragana reading and a category, romajiTokens groups and maps them into Tokens,
 * joinedPhonemes flattens those into one string, and a last pass tidies the spaces around glottal
 * stops. The category decides whether romajiWord walks the reading with singleMapping, maps the
 * surface character by character, or yields nothing. The glottal stop pass has to come last,
 * because it looks for guillemets that joinedPhonemes puts in. The functions share constant tables
 * and no changing state.
 */
#include "ossavin/tts/kokoro/g2p/japanese/japanese_romaniser.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "base/concurrency/cancellation.h"
#include "base/text/ascii.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/g2p/japanese/japanese_text_normalizer.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace japanese_cutlet {

namespace {

using KanaTable = std::unordered_map<std::string_view, std::string_view>;

// Keys and values are views of string literals, so a view handed out stays valid for the life of
// the program. The two combining voicing marks at the end map to empty text, which differs from
// having no entry: a mark with an entry is read as nothing, while romajiWord copies a character
// without one to the output when it reads by character.
const KanaTable& kanaTable() {
    static const KanaTable table{
        {"ぁ", "a"},     {"あ", "a"},     {"ぃ", "i"},     {"い", "i"},     {"ぅ", "ɯ"},     {"う", "ɯ"},
        {"ぇ", "e"},     {"え", "e"},     {"ぉ", "o"},     {"お", "o"},     {"か", "ka"},    {"が", "ɡa"},
        {"き", "kʲi"},   {"ぎ", "ɡʲi"},   {"く", "kɯ"},    {"ぐ", "ɡɯ"},    {"け", "ke"},    {"げ", "ɡe"},
        {"こ", "ko"},    {"ご", "ɡo"},    {"さ", "sa"},    {"ざ", "ʣa"},    {"し", "ɕi"},    {"じ", "ʥi"},
        {"す", "sɨ"},    {"ず", "zɨ"},    {"せ", "se"},    {"ぜ", "ʣe"},    {"そ", "so"},    {"ぞ", "ʣo"},
        {"た", "ta"},    {"だ", "da"},    {"ち", "ʨi"},    {"ぢ", "ʥi"},    {"つ", "ʦɨ"},    {"づ", "zɨ"},
        {"て", "te"},    {"で", "de"},    {"と", "to"},    {"ど", "do"},    {"な", "na"},    {"に", "ɲi"},
        {"ぬ", "nɯ"},    {"ね", "ne"},    {"の", "no"},    {"は", "ha"},    {"ば", "ba"},    {"ぱ", "pa"},
        {"ひ", "çi"},    {"び", "bʲi"},   {"ぴ", "pʲi"},   {"ふ", "ɸɯ"},    {"ぶ", "bɯ"},    {"ぷ", "pɯ"},
        {"へ", "he"},    {"べ", "be"},    {"ぺ", "pe"},    {"ほ", "ho"},    {"ぼ", "bo"},    {"ぽ", "po"},
        {"ま", "ma"},    {"み", "mʲi"},   {"む", "mɯ"},    {"め", "me"},    {"も", "mo"},    {"ゃ", "ja"},
        {"や", "ja"},    {"ゅ", "jɯ"},    {"ゆ", "jɯ"},    {"ょ", "jo"},    {"よ", "jo"},    {"ら", "ɾa"},
        {"り", "ɾʲi"},   {"る", "ɾɯ"},    {"れ", "ɾe"},    {"ろ", "ɾo"},    {"ゎ", "βa"},    {"わ", "βa"},
        {"ゐ", "i"},     {"ゑ", "e"},     {"を", "o"},     {"ゔ", "vɯ"},    {"ゕ", "ka"},    {"ゖ", "ke"},
        {"ヷ", "va"},    {"ヸ", "vʲi"},   {"ヹ", "ve"},    {"ヺ", "vo"},    {"いぇ", "je"},  {"うぃ", "βi"},
        {"うぇ", "βe"},  {"うぉ", "βo"},  {"きぇ", "kʲe"}, {"きゃ", "kʲa"}, {"きゅ", "kʲɨ"}, {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"}, {"ぎゅ", "ɡʲɨ"}, {"ぎょ", "ɡʲo"}, {"くぁ", "kᵝa"}, {"くぃ", "kᵝi"}, {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"}, {"ぐぁ", "ɡᵝa"}, {"ぐぃ", "ɡᵝi"}, {"ぐぇ", "ɡᵝe"}, {"ぐぉ", "ɡᵝo"}, {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},  {"しゅ", "ɕɨ"},  {"しょ", "ɕo"},  {"じぇ", "ʥe"},  {"じゃ", "ʥa"},  {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},  {"ちぇ", "ʨe"},  {"ちゃ", "ʨa"},  {"ちゅ", "ʨɨ"},  {"ちょ", "ʨo"},  {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},  {"ぢょ", "ʥo"},  {"つぁ", "ʦa"},  {"つぃ", "ʦʲi"}, {"つぇ", "ʦe"},  {"つぉ", "ʦo"},
        {"てぃ", "tʲi"}, {"てゅ", "tʲɨ"}, {"でぃ", "dʲi"}, {"でゅ", "dʲɨ"}, {"とぅ", "tɯ"},  {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},  {"にゃ", "ɲa"},  {"にゅ", "ɲɨ"},  {"にょ", "ɲo"},  {"ひぇ", "çe"},  {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},  {"ひょ", "ço"},  {"びゃ", "bʲa"}, {"びゅ", "bʲɨ"}, {"びょ", "bʲo"}, {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"}, {"ぴょ", "pʲo"}, {"ふぁ", "ɸa"},  {"ふぃ", "ɸʲi"}, {"ふぇ", "ɸe"},  {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"}, {"ふょ", "ɸʲo"}, {"みゃ", "mʲa"}, {"みゅ", "mʲɨ"}, {"みょ", "mʲo"}, {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"}, {"りょ", "ɾʲo"}, {"ゔぁ", "va"},  {"ゔぃ", "vʲi"}, {"ゔぇ", "ve"},  {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"}, {"ゔょ", "bʲo"}, {"。", "."},     {"、", ","},     {"？", "?"},     {"！", "!"},
        {"「", "“"},     {"」", "”"},     {"『", "“"},     {"』", "”"},     {"：", ":"},     {"；", ";"},
        {"（", "("},     {"）", ")"},     {"《", "("},     {"》", ")"},     {"【", "["},     {"】", "]"},
        {"・", " "},     {"，", ","},     {"～", "—"},     {"〜", "—"},     {"—", "—"},      {"«", "“"},
        {"»", "”"},      {"\u309A", ""},  {"\u3099", ""}};
    return table;
}

// "っ" is left out on purpose of the rules: singleMapping gives it its own branches, and a kana
// before it must not lose its vowel.
constexpr std::array<std::string_view, 8> kSutegana{"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
// The two rows are paired by position, twenty kana each, and addDakuten uses an index found in the
// first to read the second. A kana added to one needs its partner at the same place in the other.
constexpr std::string_view kUnvoicedRow = "かきくけこさしすせそたちつてとはひふへほ";
constexpr std::string_view kVoicedRow = "がぎぐげござじずぜぞだぢづでどばびぶべぼ";
constexpr std::string_view kGlottalStop = "ʔ";
// Characters after which a space before the glottal stop stays (closing
// punctuation), and before which a space after it stays (opening quotes).
constexpr std::array<std::string_view, 11> kKeepSpaceBeforeGlottal{"!", "\"", ",", ".", ":", ";",
                                                                   "?", "»",  "—", "…", "”"};
constexpr std::array<std::string_view, 3> kKeepSpaceAfterGlottal{"\"", "«", "“"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

bool isSutegana(std::string_view character) { return oneOf(kSutegana, character); }

std::string concat(std::string_view a, std::string_view b) {
    std::string out(a);
    out += b;
    return out;
}

// Steps back from the last byte over UTF-8 continuation bytes (10xxxxxx) to the byte that starts
// the last scalar, and cuts there. On a reading this takes off the vowel: "kʲi" becomes "kʲ".
// Empty text gives empty text.
std::string withoutLastScalar(std::string_view text) {
    if (text.empty()) return {};
    auto end = text.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Picks the nasal from the first phoneme of the following kana, so that it is spoken at the same
// place in the mouth: before "ぱ" ("pa") it is "m", before "か" ("ka") "ŋ". At the end of a reading,
// or before a character with no phonemes, it is the plain "ɴ".
std::string moraicNasal(std::optional<std::string_view> next) {
    if (!next) return "ɴ";
    const auto value = kanaPhonemes(*next);
    if (!value || value->empty()) return "ɴ";
    const auto first = base::text::firstScalar(*value).value_or(0);
    switch (first) {
        case U'm':
        case U'p':
        case U'b': return "m";
        case U'k':
        case U'ɡ': return "ŋ";
        case U'ɲ':
        case U'ʨ':
        case U'ʥ': return "ɲ";
        case U'n':
        case U't':
        case U'd':
        case U'ɾ':
        case U'z': return "n";
        default: return "ɴ";
    }
}

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Quotation marks are matched by surface, which works even when the word's category gives them no
// phonemes. Brackets are matched by phoneme, so "（", "《" and "(" can meet in the one test for "(".
bool isOpeningMark(const Word& word, std::string_view phonemes) {
    return word.surface == "「" || word.surface == "『" || word.surface == "«" || phonemes == "(" || phonemes == "[";
}

bool isClosingMark(const Word& word, std::string_view phonemes) {
    static constexpr std::array<std::string_view, 7> kClosing{"]", ")", ".", ",", "?", "!", ":"};
    return word.surface == "」" || word.surface == "』" || word.surface == "»" || oneOf(kClosing, phonemes);
}

// Takes the tokenizer's Word, not the Word of this namespace. An empty field means the dictionary
// offers no such reading, and the next one is tried. A surface used as the last resort may hold
// kanji, which singleMapping later drops for want of a table entry.
std::string hiraganaReading(const JapaneseTokenizer::Word& word) {
    if (!word.pron.empty()) return katakanaToHiragana(word.pron);
    if (!word.kana.empty()) return katakanaToHiragana(word.kana);
    return katakanaToHiragana(word.surface);
}

// The tokens' phonemes in one string built in a single pass: each run of
// spaces becomes one, none is left at either end, and ASCII parentheses
// become the guillemets the voice reads as quotation marks.
std::string joinedPhonemes(const std::vector<Token>& tokens) {
    std::string out;
    bool spacePending = false;
    // Works on single bytes. The space and the parentheses are ASCII, and the bytes of a
    // multi-byte UTF-8 character are 0x80 or above, so a phoneme symbol cannot be mistaken for one
    // of them.
    const auto append = [&](char c) {
        if (c == ' ') {
            // A space is held back until another character follows. One met while the output is
            // still empty is forgotten, and one still pending at the end is not written, which
            // trims both ends.
            spacePending = !out.empty();
            return;
        }
        if (spacePending) out += ' ';
        spacePending = false;
        if (c == '(')
            out += "«";
        else if (c == ')')
            out += "»";
        else
            out += c;
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        base::checkCancellationEvery(i);
        for (const char c : tokens[i].surface) append(c);
        if (tokens[i].space) append(' ');
    }
    return out;
}

}  // namespace

// Callers must tell "no entry" (nullopt) from an entry with empty text. The view returned does not
// depend on the argument's storage.
std::optional<std::string_view> kanaPhonemes(std::string_view kana) {
    const auto& table = kanaTable();
    const auto found = table.find(kana);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// The two kana blocks run in parallel 0x60 apart, so "ガ" (U+30AC) becomes "が" (U+304C). The
// long-vowel mark "ー" and the iteration mark "ヽ" lie above the range and stay as they are, which
// is why singleMapping tests for them in katakana form.
std::string katakanaToHiragana(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    base::text::forEachScalar(text, [&](char32_t scalar, std::size_t, std::size_t) {
        base::text::appendScalar(out, scalar >= 0x30A1 && scalar <= 0x30F6 ? scalar - 0x60 : scalar);
    });
    return out;
}

// "か" gives "が". Anything but exactly one scalar, or a kana outside the unvoiced row such as "ま"
// or the already voiced "が", gives nullopt.
std::optional<std::string> addDakuten(std::string_view character) {
    const auto unvoiced = base::text::scalars(kUnvoicedRow);
    const auto voiced = base::text::scalars(kVoicedRow);
    const auto scalars = base::text::scalars(character);
    if (scalars.size() != 1) return std::nullopt;
    const auto at = unvoiced.find(scalars[0]);
    if (at == std::u32string::npos) return std::nullopt;
    return base::text::fromScalars(std::u32string(1, voiced[at]));
}

// Reads one kana with its two neighbours. The order of the tests matters: a pair with its own
// entry is settled first, then a small kana without such an entry, and the plain table lookup
// comes last. Each pair is written at one of its two positions and skipped at the other, so a
// change to one branch needs its counterpart changed as well.
std::string singleMapping(std::optional<std::string_view> previous, std::string_view current,
                          std::optional<std::string_view> next) {
    if (current == "ゝ" || current == "ヽ") return previous ? std::string(*previous) : std::string();
    if (current == "ゞ") {
        if (!previous) return {};
        // The repeated kana is voiced before it is read: "か" followed by "ゞ" adds "ɡa". If the
        // previous kana has no voiced form, the mark is silent.
        const auto voiced = addDakuten(*previous);
        const auto value = voiced ? kanaPhonemes(*voiced) : std::nullopt;
        return value ? std::string(*value) : std::string();
    }
    if (current == "〃" || current == "々") return {};
    if (previous) {
        // A digraph is written at its second kana. For "きゃ", "き" returns nothing through the next
        // test and "ゃ" returns "kʲa" here.
        if (const auto digraph = kanaPhonemes(concat(*previous, current))) return std::string(*digraph);
    }
    if (next && kanaPhonemes(concat(current, *next))) return {};
    if (next && isSutegana(*next)) {
        if (current == "っ") return {};
        // The small kana forms no digraph with this one, so the vowel is replaced: "ぬぁ" turns "nɯ"
        // into "n" and adds "a", giving "na". The small kana is thereby read already and must be
        // silent on its own turn.
        return withoutLastScalar(kanaPhonemes(current).value_or("")) + std::string(kanaPhonemes(*next).value_or(""));
    }
    // Has to stay after the digraph test, which is where a small kana does produce sound. Those
    // that get this far were merged into the kana before them, or have none to merge with.
    if (isSutegana(current)) return {};
    if (current == "ー") return "ː";
    if (current == "っ") return std::string(kGlottalStop);
    if (current == "ん") return moraicNasal(next);
    // A character without an entry, such as a kanji left in the reading, adds nothing.
    return std::string(kanaPhonemes(current).value_or(""));
}

std::string romajiWord(const Word& word) {
    // Comes before the category is looked at, so Latin letters, spaces and ASCII punctuation reach
    // the output even in a word whose category would be dropped.
    if (isAscii(word.surface)) return word.surface;
    if (word.charType == kReadByCharacter) {
        std::string out;
        forEachCharacterOfLongText(word.surface, [&](std::string_view character) {
            const auto value = kanaPhonemes(character);
            // No context rules apply here, and a character the table lacks is copied unchanged.
            // This is how a "っ" can survive into romajiTokens, which strips it.
            out += value ? *value : character;
        });
        return out;
    }
    if (word.charType != kReadFromKana) return {};
    const auto characters = longTextCharacters(word.hira);
    std::string out;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        base::checkCancellationEvery(i);
        const auto previous = i > 0 ? std::optional<std::string_view>(characters[i - 1]) : std::nullopt;
        const auto next = i + 1 < characters.size() ? std::optional<std::string_view>(characters[i + 1]) : std::nullopt;
        out += singleMapping(previous, characters[i], next);
    }
    return out;
}

WordSet::WordSet(std::initializer_list<std::string> entries) {
    for (const auto& entry : entries) insert(entry);
}

void WordSet::insert(std::string entry) {
    // Must run before the entry is moved from. The length is in bytes, the unit romajiTokens adds
    // up.
    longestEntryBytes_ = std::max(longestEntryBytes_, entry.size());
    entries_.insert(std::move(entry));
}

// Works in two passes: the first joins neighbouring words into dictionary entries, the second maps
// each group to phonemes and settles spacing. A mark can change the space of the token before it,
// so tokens have to be built in order.
std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordSet& dictionaryWords) {
    std::vector<Word> grouped;
    for (std::size_t i = 0; i < words.size();) {
        base::checkCancellation();
        // The most words of one category from i whose surfaces together
        // form an entry; only joins no longer than the longest entry are
        // tried, which keeps a long run of one category linear.
        auto groupEnd = i + 1;
        if (!dictionaryWords.empty()) {
            std::string surface;
            for (auto end = i; end < words.size() && words[end].charType == words[i].charType &&
                               surface.size() + words[end].surface.size() <= dictionaryWords.longestEntryBytes();) {
                surface += words[end++].surface;
                // The search goes on after a match and after a miss, so the longest entry wins.
                // With words "東", "京", "都" and the single entry "東京都" (9 bytes), "東京" misses but
                // the third word moves groupEnd on by three. Without a match the word stays alone.
                if (dictionaryWords.contains(surface)) groupEnd = end;
            }
        }
        // Readings are joined before they are mapped, so the context rules reach across the old
        // word boundary: "さん" and "ぽ" joined read "sampo", while "さん" alone would end in "ɴ".
        Word group{{}, {}, words[i].charType};
        for (auto k = i; k < groupEnd; ++k) {
            group.surface += words[k].surface;
            group.hira += words[k].hira;
        }
        grouped.push_back(std::move(group));
        i = groupEnd;
    }

    std::vector<Token> tokens;
    tokens.reserve(grouped.size());
    for (std::size_t i = 0; i < grouped.size(); ++i) {
        base::checkCancellationEvery(i);
        const auto& word = grouped[i];
        auto phonemes = romajiWord(word);
        bool space = true;
        if (isOpeningMark(word, phonemes)) {
            // An opening mark stands apart from what precedes it and is attached to what follows.
            // A closing mark does the reverse: it takes the space from the token before it and
            // keeps its own.
            if (!tokens.empty()) tokens.back().space = true;
            space = false;
        } else if (isClosingMark(word, phonemes)) {
            if (!tokens.empty()) tokens.back().space = false;
        } else {
            // A word that is itself a space already supplies one through its surface.
            space = phonemes != " ";
        }
        // A geminate mark the kana rules did not read (one in a word read
        // character by character) is dropped.
        tokens.push_back({base::text::replacingAll(std::move(phonemes), "っ", ""), space});
    }
    return tokens;
}

// Looks at neighbours in the input, not in the output built so far, so one removal does not
// influence the next. "a ʔt" becomes "aʔt", while ". ʔt" keeps its space.
std::string removingSpacesAroundGlottalStop(std::string_view text) {
    const auto characters = longTextCharacters(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < characters.size(); ++i) {
        base::checkCancellationEvery(i);
        if (characters[i] != " ") {
            out += characters[i];
            continue;
        }
        const auto previous = i > 0 ? std::optional<std::string_view>(characters[i - 1]) : std::nullopt;
        const auto next = i + 1 < characters.size() ? std::optional<std::string_view>(characters[i + 1]) : std::nullopt;
        bool keep = true;
        // An empty optional compares unequal to the glottal stop, so the ends of the text need no
        // test of their own. A space between two glottal stops falls under this branch and is
        // dropped.
        if (next == kGlottalStop && previous)
            keep = oneOf(kKeepSpaceBeforeGlottal, *previous);
        else if (previous == kGlottalStop)
            keep = next && oneOf(kKeepSpaceAfterGlottal, *next);
        if (keep) out += ' ';
    }
    return out;
}

std::string phonemize(std::string_view text, const JapaneseTokenizer& tokenizer, const WordSet& words) {
    if (text.empty()) return {};
    const auto tokenized = tokenizer.tokenize(normalize(text));
    std::vector<Word> read;
    read.reserve(tokenized.size());
    for (std::size_t i = 0; i < tokenized.size(); ++i) {
        base::checkCancellationEvery(i);
        const auto& word = tokenized[i];
        // Words found in the dictionary are read from kana whatever their category. An unknown
        // word keeps its own, so category 3 is read by character, 7 becomes 6, and others are
        // dropped unless the surface is ASCII. Grouping compares this rewritten value, so known
        // words of different categories can still join.
        const auto charType = !word.isUnknown || word.charType == kKanaCategory ? kReadFromKana : word.charType;
        read.push_back({word.surface, hiraganaReading(word), charType});
    }
    return removingSpacesAroundGlottalStop(joinedPhonemes(romajiTokens(read, words)));
}

}  // namespace japanese_cutlet

}  // namespace ossavin
