/*
 * Brings pinyin syllables into one form, a base in plain letters with ü written as v plus a tone
 * number, and loads the dictionaries that hold readings for single characters and phrases. One
 * normalizer method starts from tone marks, the other from a trailing digit. The dictionary
 * parsers walk a byte cursor record by record, checking the remaining length before reading on.
 * load parses both files and passes the resulting maps to the constructor, which also measures the
 * longest phrase.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_pinyin.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text/case_folding.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

struct ToneMark {
    char base;
    int tone;  // 0: no tone
};

// The keys are single precomposed lowercase letters, so text has to be composed before a lookup,
// and a marked capital is not found. Plain ü is listed with tone 0: it changes the letter to v
// without setting a tone.
const std::unordered_map<char32_t, ToneMark>& toneMarks() {
    static const std::unordered_map<char32_t, ToneMark> table{
        {U'\u0101', {'a', 1}}, {U'\u00E1', {'a', 2}}, {U'\u01CE', {'a', 3}}, {U'\u00E0', {'a', 4}},
        {U'\u0113', {'e', 1}}, {U'\u00E9', {'e', 2}}, {U'\u011B', {'e', 3}}, {U'\u00E8', {'e', 4}},
        {U'\u012B', {'i', 1}}, {U'\u00ED', {'i', 2}}, {U'\u01D0', {'i', 3}}, {U'\u00EC', {'i', 4}},
        {U'\u014D', {'o', 1}}, {U'\u00F3', {'o', 2}}, {U'\u01D2', {'o', 3}}, {U'\u00F2', {'o', 4}},
        {U'\u016B', {'u', 1}}, {U'\u00FA', {'u', 2}}, {U'\u01D4', {'u', 3}}, {U'\u00F9', {'u', 4}},
        {U'\u01D6', {'v', 1}}, {U'\u01D8', {'v', 2}}, {U'\u01DA', {'v', 3}}, {U'\u01DC', {'v', 4}},
        {U'\u00FC', {'v', 0}}, {U'\u0144', {'n', 2}}, {U'\u0148', {'n', 3}}, {U'\u01F9', {'n', 4}},
        {U'\u1E3F', {'m', 2}},
    };
    return table;
}

// The scalar of a character made of exactly one scalar.
std::optional<char32_t> soleScalar(std::string_view character) {
    const auto decoded = base::text::decodeScalar(character, 0);
    // A scalar shorter than the character means that more scalars follow, so no single one can
    // stand for it.
    if (!decoded.valid || decoded.length != character.size()) return std::nullopt;
    return decoded.scalar;
}

MandarinAssetError dictTruncated(const std::string& part) {
    return {"MandarinPinyinDict", "truncated", "Mandarin G2P dict " + part + " is truncated"};
}

// `count` readings of one record; `part` names the file in the error texts.
std::vector<std::string> readReadings(asset_reading::ByteCursor& cursor, std::size_t count, const std::string& part) {
    // A reading is a length byte followed by that many bytes of UTF-8, so it holds at most 255
    // bytes. A count of 0 gives an empty list.
    std::vector<std::string> readings;
    readings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (cursor.atEnd()) throw dictTruncated(part + " pinyin");
        const std::size_t length = cursor.u8();
        // Checked before take, so a length that runs past the data is reported with the name of
        // the part.
        if (cursor.remaining() < length) throw dictTruncated(part + " pinyin payload");
        const auto bytes = cursor.take(length);
        if (!base::text::isValidUtf8(bytes)) throw dictTruncated(part + " pinyin utf8");
        readings.emplace_back(bytes);
    }
    return readings;
}

void countRecord(std::size_t& records, const MandarinAssetLimits& limits, const std::string& part) {
    // Called before a record is read: exactly maximumRecords records pass, and the next one is
    // refused before its content is parsed.
    if (++records > limits.maximumRecords)
        throw MandarinAssetError(
            "MandarinPinyinDict", "tooLarge",
            "Mandarin G2P dict " + part + " has more than " + std::to_string(limits.maximumRecords) + " records");
}

}  // namespace

// Strips the marks letter by letter and keeps the tone: lǜ gives base lv and tone 4. If several
// letters carry a tone, the last one counts; with none, tone keeps its default.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view text) {
    Syllable syllable;
    // Composing first lets a letter typed with separate combining marks match the single-scalar
    // keys of the table.
    const auto composed = base::text::normalized(text, base::text::NormalizationForm::nfc);
    for (const auto character : base::text::graphemes(composed)) {
        const auto scalar = soleScalar(character);
        const auto mark = scalar ? toneMarks().find(*scalar) : toneMarks().end();
        // Characters without an entry pass through whole, including an m with a combining grave
        // accent, for which no composed letter exists.
        if (mark == toneMarks().end()) {
            syllable.base += character;
            continue;
        }
        syllable.base += mark->second.base;
        // The test for 0 keeps a plain ü from overwriting a tone that an earlier letter set.
        if (mark->second.tone != 0) syllable.tone = mark->second.tone;
    }
    return syllable;
}

// Reads forms such as lü4, which gives base lv and tone 4. Unlike normalize it is strict: a
// missing tone digit, an empty base or a foreign character gives no value.
std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view token) {
    const auto characters = base::text::graphemes(token);
    if (characters.empty()) return std::nullopt;
    const auto last = characters.back();
    int tone = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), tone);
    // The digit must fill the whole last character, so one with a combining mark is refused, as
    // are 0 and 6 to 9.
    if (ec != std::errc{} || end != last.data() + last.size() || tone < 1 || tone > 5) return std::nullopt;
    const auto rest = base::text::lowercased(token.substr(0, token.size() - last.size()));
    if (rest.empty()) return std::nullopt;
    Syllable syllable{.base = {}, .tone = tone, .erhua = false};
    for (const auto character : base::text::graphemes(rest)) {
        if (character == "\u00FC") {
            syllable.base += 'v';
        } else if (character.size() == 1 && character[0] >= 'a' && character[0] <= 'z') {
            syllable.base += character;
        } else {
            // Also catches a second digit: in hao12 the 2 is taken as the tone, and the 1 left in
            // the base ends here.
            return std::nullopt;
        }
    }
    return syllable;
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases, Singles singles)
    : phrases_(std::move(phrases)), singles_(std::move(singles)) {
    // Walks the member, because the phrases parameter has already been moved from. Length is
    // counted in graphemes, not bytes.
    for (const auto& [key, readings] : phrases_)
        maxPhraseCharCount_ =
            std::max(maxPhraseCharCount_, static_cast<std::ptrdiff_t>(base::text::graphemeCount(key)));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data, const MandarinAssetLimits& limits) {
    Singles singles;
    asset_reading::ByteCursor cursor(data);
    std::size_t records = 0;
    while (!cursor.atEnd()) {
        countRecord(records, limits, "singles");
        // Five bytes are the fixed head of a record: a 4-byte scalar and a 1-byte count of
        // readings.
        if (cursor.remaining() < 5) throw dictTruncated("singles");
        const char32_t scalar = cursor.u32();
        const std::size_t count = cursor.u8();
        // A repeated scalar replaces the earlier readings rather than adding to them.
        singles[scalar] = readReadings(cursor, count, "singles");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data, const MandarinAssetLimits& limits) {
    Phrases phrases;
    asset_reading::ByteCursor cursor(data);
    std::size_t records = 0;
    while (!cursor.atEnd()) {
        countRecord(records, limits, "phrases");
        // Three bytes are the smallest record: a 2-byte key length, an empty key and a 1-byte
        // count.
        if (cursor.remaining() < 3) throw dictTruncated("phrases");
        const std::size_t keyLength = cursor.u16();
        // The extra byte is the count that follows the key, so a 6-byte key needs at least 7 bytes
        // left.
        if (cursor.remaining() < keyLength + 1) throw dictTruncated("phrases payload");
        const auto key = cursor.take(keyLength);
        if (!base::text::isValidUtf8(key)) throw dictTruncated("phrases utf8");
        const std::size_t count = cursor.u8();
        // The key is copied into a string of its own, so the map does not depend on data once
        // parsing is done. A repeated key keeps its last readings.
        phrases[std::string(key)] = readReadings(cursor, count, "phrases");
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile,
                                            const std::filesystem::path& phrasesFile,
                                            const MandarinAssetLimits& limits) {
    auto singles = parseSingles(asset_reading::readAsset(singlesFile, limits.maximumFileBytes), limits);
    auto phrases = parsePhrases(asset_reading::readAsset(phrasesFile, limits.maximumFileBytes), limits);
    // The constructor takes phrases first, the reverse of the file order in this function's
    // parameters.
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace ossavin
