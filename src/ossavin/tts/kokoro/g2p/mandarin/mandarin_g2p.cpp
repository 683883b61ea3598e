/*
 * Turns Chinese text into one string of Kokoro phoneme symbols. phonemize normalises the text,
 * splits it into characters and hands them to segment, which returns ordered segments and a list
 * of the characters with several readings. The g2pW model may then replace some segments in place,
 * and a last loop gathers neighbouring syllables and encodes them whenever ready-made text
 * interrupts them. A mark saying which text reads input digits travels beside the text, per byte
 * and then per character, so both must keep equal lengths. In each group of syllables erhua is
 * merged first, since numeral positions and tone sandhi work on the merged list.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include "base/concurrency/cancellation.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_bopomofo_map.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_number_normalizer.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_tone_sandhi.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"
#include "ossavin/tts/shared/long_text_characters.h"

namespace ossavin {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// The logger is built on the first call and shared by later ones; C++ makes that first
// initialisation of a local static thread-safe.
const AppLogger& mandarinLogger() {
    static const AppLogger logger("com.ossavin.tts", "MandarinG2P");
    return logger;
}

// What is known of the character behind one reading.
struct CharacterOrigin {
    char32_t scalar = 0;  // 0: none known
    bool readsDigits = false;
};

}  // namespace

// One cut piece of the text; the kind decides which of readings, syllables or text is filled. For
// the pinyin and syllables kinds, characters must hold exactly one entry per reading or syllable,
// because phonemize walks both with the same index. Segments are built from brace lists, so the
// order of the fields matters.
struct MandarinG2P::Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind;
    std::vector<std::string> readings;  // pinyin
    std::vector<Syllable> syllables;    // syllables
    std::string text;                   // punctuation, literal, bopomofoOverride
    // The character each reading or syllable reads.
    std::vector<CharacterOrigin> characters;
    // A word of two or more characters read by the phrase dictionary or the
    // custom lexicon.
    bool dictionaryWord = false;
};

// Each target ties a character with several readings to its place in both lists: segmentIdx is the
// segment to replace, charPos the index the model is asked about. Inserting or removing segments
// after a target is recorded would make segmentIdx point elsewhere.
struct MandarinG2P::SegmentResult {
    struct Target {
        std::size_t segmentIdx;
        std::size_t charPos;
    };
    // A deque: growing it never moves the segments already there, which
    // for a long text would be one step of work too long to cancel.
    std::deque<Segment> segments;
    std::vector<Target> targets;
};

namespace {

// Both the character and the syllable must match, so a reading whose character is unknown (0) is
// never a suffix. Tone 5 is the neutral tone: er with tone 2 inside a dictionary word stays a
// syllable, while the same reading outside one still counts as the suffix.
bool isErSuffix(const MandarinReading& reading) {
    const bool er = (reading.character == U'儿' || reading.character == U'兒') && reading.syllable.base == "er";
    // A dictionary word that gives its 儿 a tone reads it as a syllable.
    return er && !(reading.inDictionaryWord && reading.syllable.tone != 5);
}

// 一 after these is part of a number or an ordinal (十一, 二零二一, 第一).
bool numberBeforeYi(char32_t c) {
    return std::u32string_view(U"〇零一二三四五六七八九十百千万萬亿億两兩第").find(c) != std::u32string_view::npos;
}

// 一 before these is read digit by digit or names a date (一九, 一月).
bool numberAfterYi(char32_t c) {
    // At the end of the list the caller passes 0. The view leaves out the literal's terminating
    // null, so 0 is not found and the answer is false.
    return std::u32string_view(U"〇零一二三四五六七八九十月日号號").find(c) != std::u32string_view::npos;
}

// The origins of `count` characters from `from`, when each stands for one
// of `readings` readings; unknown otherwise.
std::vector<CharacterOrigin> originsFor(const std::vector<std::string>& chars, const std::vector<bool>& readsDigits,
                                        std::size_t from, std::size_t count, std::size_t readings) {
    std::vector<CharacterOrigin> origins(readings);
    // With unequal numbers no character can be paired with a reading, so every origin keeps scalar
    // 0 and no digit mark. Such readings are later neither taken for 一 nor for the suffix 儿.
    if (count != readings) return origins;
    for (std::size_t k = 0; k < count; ++k)
        origins[k] = {base::text::firstScalar(chars[from + k]).value_or(0), readsDigits[from + k]};
    return origins;
}

// MandarinG2P::normalizeText on a text whose bytes carry marks: every byte
// written keeps the mark of the character it came from.
MandarinNumberText normalizedMarked(const MandarinNumberText& in) {
    static const std::unordered_map<std::string_view, std::string_view> replacements{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"},      {"？", "?"},      {"；", ";"},      {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"}};
    MandarinNumberText out;
    // The mark is repeated once per byte written, not per character, so text and readsDigits stay
    // equally long even when a three-byte "，" becomes the one-byte ",".
    const auto append = [&out](std::string_view piece, bool mark) {
        out.text += piece;
        out.readsDigits.insert(out.readsDigits.end(), piece.size(), mark);
    };
    bool inWhiteSpace = false;
    for (const auto character : longTextCharacters(in.text)) {
        base::checkCancellation();
        // The mark is looked up by the byte offset of the character, which relies on the
        // characters being views into in.text.
        const bool mark = in.readsDigits[static_cast<std::size_t>(character.data() - in.text.data())];
        const auto first = base::text::firstScalar(character);
        if (first && base::text::isWhiteSpace(*first)) {
            // Only the first character of a white-space run writes a space, and none is written
            // before the first visible character. "  a \n b " thus becomes "a b " here, and the
            // trim below removes the last space.
            if (!inWhiteSpace && !out.text.empty()) append(" ", false);
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        const auto replaced = replacements.find(character);
        append(replaced == replacements.end() ? character : replaced->second, mark);
    }
    const std::string trimmed = base::text::trimmed(out.text);
    if (trimmed.size() == out.text.size()) return out;
    // The marks are cut to the same byte range as the trimmed text; otherwise later lookups by
    // offset would read the marks of other characters.
    const auto begin = static_cast<std::ptrdiff_t>(out.text.find(trimmed));
    std::vector<bool> marks(out.readsDigits.begin() + begin,
                            out.readsDigits.begin() + begin + static_cast<std::ptrdiff_t>(trimmed.size()));
    return {trimmed, std::move(marks)};
}

}  // namespace

// A suffix merges only into a reading that was itself kept directly before it. For hua, er, er the
// first er marks hua as erhua and disappears, and the second stays as a syllable, because the
// reading before it was merged away.
void MandarinErhua::merge(std::vector<MandarinReading>& readings) {
    // One pass that moves each kept reading down over the merged ones: a
    // long text has as many suffixes as characters.
    std::size_t kept = 0;
    bool previousKept = false;  // the reading before this one stands at kept - 1
    for (std::size_t i = 0; i < readings.size(); ++i) {
        // With nothing kept yet this refers to the first reading merely to have a valid target;
        // previousKept is then false, so it is neither tested nor changed.
        auto& before = readings[kept > 0 ? kept - 1 : 0].syllable;
        const bool merges = previousKept && isErSuffix(readings[i]) && !before.base.empty() && before.base != "er";
        previousKept = !merges;
        if (merges) {
            before.erhua = true;
            continue;
        }
        if (kept != i) readings[kept] = std::move(readings[i]);
        ++kept;
    }
    readings.erase(readings.begin() + static_cast<std::ptrdiff_t>(kept), readings.end());
}

// The result has one entry per reading and is matched to the syllables by index, so it has to be
// computed after the erhua merge has shortened the list.
std::vector<bool> MandarinNumeralYi::positions(const std::vector<MandarinReading>& readings) {
    std::vector<bool> numeral(readings.size(), false);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (readings[i].character != U'一') continue;
        const char32_t next = i + 1 < readings.size() ? readings[i + 1].character : 0;
        // In 十一 the 十 before decides, and in 一月 the 月 after. In 一点 the answer depends on the mark:
        // true when the 一 came from a digit, false when the text itself says 一点. In 一百 with
        // nothing before it no test holds, so 一 stays open to tone change.
        numeral[i] = (i > 0 && numberBeforeYi(readings[i - 1].character)) || numberAfterYi(next) ||
                     (readings[i].readsDigits && next == U'点');
    }
    return numeral;
}

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    bool found = false;
    base::text::forEachScalar(text, [&found](char32_t s, std::size_t, std::size_t) {
        // Once set, found stays true for the remaining scalars. The test for 0x3007 stands alone
        // because 〇 lies outside all the ideograph ranges before it.
        found = found || (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0xF900 && s <= 0xFAFF) ||
                (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007;
    });
    return found;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string repaired = base::text::repairUtf8(text);
    // One mark per byte of the repaired text is needed even though the marks are discarded here,
    // because normalizedMarked indexes them by byte offset. The size must be taken before repaired
    // is moved.
    std::vector<bool> unmarked(repaired.size(), false);
    return normalizedMarked({std::move(repaired), std::move(unmarked)}).text;
}

// Walks the characters once from left to right. Characters that neither the lexicon nor the phrase
// dictionary matches collect in run, and ASCII collects in literal; both are written out before
// any later segment, which keeps the segments in text order.
MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars,
                                                const std::vector<bool>& readsDigits) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
    // The lower bound of 2 lets the search below try pairs even if the dictionary reports a
    // smaller maximum.
    const auto maxLen = std::max<std::size_t>(static_cast<std::size_t>(dict_->maxPhraseCharCount()), 2);
    const auto& punctuation = MandarinBopomofoMap::allowedPunctuation();

    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.push_back({Segment::Kind::literal, {}, {}, literal, {}});
        literal.clear();
    };
    const auto join = [&](std::size_t from, std::size_t count) {
        std::string text;
        for (auto i = from; i < from + count; ++i) text += chars[i];
        return text;
    };
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        // Literal text still waiting here was read before the run began, since ASCII flushes the
        // run before it is added. It therefore has to be written first.
        flushLiteral();
        std::string runText;
        for (const auto& c : run) runText += c;
        std::vector<std::string> words;
        if (jiebaHmm_) {
            words = jiebaHmm_->segment(runText);
        } else {
            // Without the jieba model each character is a word of its own and takes its reading
            // from the single-character table.
            words = run;
        }
        // Counts the run's characters already read, so runStart + offset + j is an index into
        // chars. This holds only while the words together give back the run's characters in order.
        std::size_t offset = 0;
        for (const auto& word : words) {
            // A long text is read word by word for a while: its task may stop it.
            base::checkCancellation();
            const auto characters = base::text::graphemes(word);
            const auto phrase = characters.size() >= 2 ? dict_->phrases().find(word) : dict_->phrases().end();
            if (phrase != dict_->phrases().end()) {
                segments.push_back(
                    {Segment::Kind::pinyin,
                     phrase->second,
                     {},
                     {},
                     originsFor(chars, readsDigits, runStart + offset, characters.size(), phrase->second.size()),
                     true});
            } else {
                for (std::size_t j = 0; j < characters.size(); ++j) {
                    const auto scalar = base::text::firstScalar(characters[j]);
                    const auto readings = scalar ? dict_->singles().find(*scalar) : dict_->singles().end();
                    // A character without any reading passes through unchanged as literal text
                    // instead of stopping the whole input.
                    if (readings == dict_->singles().end() || readings->second.empty()) {
                        segments.push_back({Segment::Kind::literal, {}, {}, std::string(characters[j]), {}});
                        continue;
                    }
                    // Recorded before the push, when segments.size() is still the index the new
                    // segment will get. The first reading goes in as the default and remains
                    // unless the model picks another.
                    if (readings->second.size() > 1) result.targets.push_back({segments.size(), runStart + offset + j});
                    const CharacterOrigin origin{*scalar, readsDigits[runStart + offset + j]};
                    segments.push_back({Segment::Kind::pinyin, {readings->second.front()}, {}, {}, {origin}});
                }
            }
            offset += characters.size();
        }
        run.clear();
    };
    // A lexicon entry may mix syllables with ready bopomofo text. Neighbouring tokens of one sort
    // are joined into one segment, and a change of sort writes out the other, so the order of the
    // tokens is kept.
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens, std::size_t from,
                                    std::size_t count) {
        const auto origins = originsFor(chars, readsDigits, from, count, tokens.size());
        std::vector<Syllable> pending;
        std::vector<CharacterOrigin> pendingOrigins;
        std::string bopomofo;
        const auto flushSyllables = [&] {
            if (!pending.empty())
                segments.push_back(
                    {Segment::Kind::syllables, {}, std::move(pending), {}, std::move(pendingOrigins), count >= 2});
            // The vectors may have been moved from; clearing them gives them a known empty state
            // before they are filled again.
            pending.clear();
            pendingOrigins.clear();
        };
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (const auto* text = std::get_if<MandarinCustomLexicon::Bopomofo>(&tokens[k])) {
                flushSyllables();
                bopomofo += text->text;
            } else {
                if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo, {}});
                bopomofo.clear();
                pending.push_back(std::get<Syllable>(tokens[k]));
                pendingOrigins.push_back(origins[k]);
            }
        }
        // At most one of the two buffers holds anything here, as adding to either empties the
        // other, so the order of these two steps cannot swap output.
        flushSyllables();
        if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo, {}});
    };

    for (std::size_t i = 0; i < chars.size();) {
        base::checkCancellation();
        const auto& c = chars[i];
        const bool isPunctuation = punctuation.contains(c);
        const auto first = base::text::firstScalar(c);
        // This test comes before the lexicon and the phrase search, so neither can start a match
        // at an ASCII character or at allowed punctuation, though a match begun earlier may run
        // across one.
        if (isPunctuation || (first && *first < 0x80)) {
            flushHanziRun();
            if (isPunctuation) {
                flushLiteral();
                segments.push_back({Segment::Kind::punctuation, {}, {}, c, {}});
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        // A lexicon hit wins even over a longer dictionary phrase starting at the same character.
        if (const auto hit = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(*hit->second, i, hit->first);
            i += hit->first;
            continue;
        }
        bool matched = false;
        const auto left = chars.size() - i;
        // Tries the longest piece first and stops at two characters. With 3 characters left and a
        // maxLen of 5 it tries 3, then 2; with 1 left the loop does not run and the character
        // joins the run.
        for (auto h = std::min(left, maxLen); h >= 2 && !matched; --h) {
            const auto phrase = dict_->phrases().find(join(i, h));
            if (phrase == dict_->phrases().end()) continue;
            flushHanziRun();
            flushLiteral();
            segments.push_back({Segment::Kind::pinyin,
                                phrase->second,
                                {},
                                {},
                                originsFor(chars, readsDigits, i, h, phrase->second.size()),
                                true});
            i += h;
            matched = true;
        }
        if (matched) continue;
        // The start is noted only for the first character of a run, since origins and targets are
        // counted from it.
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    // The limit applies to the raw bytes, before normalisation spends any work on them.
    if (text.size() > kMaximumInputBytes)
        throw RoveruZedError::inputProcessingFailed("Mandarin G2P input is longer than " +
                                                    std::to_string(kMaximumInputBytes) + " bytes");
    // Numbers are spelled out first because only that step knows which characters came from
    // digits; its marks then follow the text through punctuation and white-space changes.
    const auto normalized = normalizedMarked(MandarinNumberNormalizer::normalizeMarked(text));
    if (normalized.text.empty()) throw RoveruZedError::inputProcessingFailed("(empty input)");
    std::vector<std::string> chars;
    std::vector<bool> charReadsDigits;
    const auto characters = longTextCharacters(normalized.text);
    chars.reserve(characters.size());
    charReadsDigits.reserve(characters.size());
    for (const auto character : characters) {
        base::checkCancellation();
        chars.emplace_back(character);
        // All bytes of a character carry the same mark, so the first byte's mark is enough to turn
        // byte marks into character marks.
        charReadsDigits.push_back(
            normalized.readsDigits[static_cast<std::size_t>(character.data() - normalized.text.data())]);
    }
    auto [segments, targets] = segment(chars, charReadsDigits);

    if (g2pw_ && !targets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets) positions.push_back(static_cast<std::ptrdiff_t>(target.charPos));
        try {
            // The model receives the whole character list as context, not just the targets.
            // Targets it cannot resolve, such as those beyond its maximum length, are absent from
            // picks and keep the dictionary's first reading.
            const auto picks = g2pw_->disambiguate(chars, positions);
            for (const auto& target : targets) {
                const auto pick = picks.find(target.charPos);
                if (pick == picks.end()) continue;
                // Replacing the segment in place leaves the indices of the other targets valid.
                // The picked reading becomes finished text, so it takes no part in erhua or tone
                // sandhi.
                segments[target.segmentIdx] = {
                    Segment::Kind::bopomofoOverride, {}, {}, MandarinPolyphoneCatalog::toneDigitForm(pick->second), {}};
            }
        } catch (const std::exception& error) {
            // A failure inside disambiguate returns no picks at all, so every segment still holds
            // its dictionary reading and the input can be read without the model.
            mandarinLogger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                                     ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    std::vector<MandarinReading> pending;
    // Encodes the syllables gathered so far as one group. Tone sandhi and erhua see only this
    // group, so they do not reach across punctuation, literals or model picks.
    const auto flushPending = [&] {
        if (pending.empty()) return;
        MandarinErhua::merge(pending);
        std::vector<Syllable> syllables;
        syllables.reserve(pending.size());
        for (const auto& reading : pending) syllables.push_back(reading.syllable);
        // Positions come from pending after the merge, and syllables was copied from the same
        // list, so index k means the same syllable in both.
        MandarinToneSandhi::apply(syllables, MandarinNumeralYi::positions(pending));
        for (const auto& syllable : syllables) {
            base::checkCancellation();
            // A syllable without an encoding is logged and left out, while the rest of the group
            // is still written.
            if (const auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                output += *encoded;
            } else {
                mandarinLogger().warning("Mandarin G2P dropped untranslatable syllable '" +
                                         asset_reading::redacted(syllable.base) + std::to_string(syllable.tone) + "'");
            }
        }
        pending.clear();
    };
    for (const auto& segment : segments) {
        base::checkCancellation();
        switch (segment.kind) {
            case Segment::Kind::syllables:
                for (std::size_t k = 0; k < segment.syllables.size(); ++k)
                    pending.push_back({segment.syllables[k], segment.characters[k].scalar,
                                       segment.characters[k].readsDigits, segment.dictionaryWord});
                break;
            case Segment::Kind::pinyin:
                for (std::size_t k = 0; k < segment.readings.size(); ++k)
                    pending.push_back({MandarinPinyinNormalizer::normalize(segment.readings[k]),
                                       segment.characters[k].scalar, segment.characters[k].readsDigits,
                                       segment.dictionaryWord});
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
            case Segment::Kind::bopomofoOverride:
                // The waiting syllables come earlier in the text, so they must be written before
                // this segment's own text.
                flushPending();
                output += segment.text;
                break;
        }
    }
    flushPending();
    // Reached when nothing could be encoded, for example when every syllable was dropped above;
    // the caller gets an error instead of an empty string.
    if (output.empty())
        throw RoveruZedError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    asset_reading::redacted(text) + "'");
    return output;
}

}  // namespace ossavin
