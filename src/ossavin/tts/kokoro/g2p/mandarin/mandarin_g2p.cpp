#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"

#include <algorithm>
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

namespace ossavin {

namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

const AppLogger& mandarinLogger() {
    static const AppLogger logger("com.ossavin.tts", "MandarinG2P");
    return logger;
}

}  // namespace

struct MandarinG2P::Segment {
    enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
    Kind kind;
    std::vector<std::string> readings;  // pinyin
    std::vector<Syllable> syllables;    // syllables
    std::string text;                   // punctuation, literal, bopomofoOverride
    // The character each reading or syllable reads (0: none known).
    std::vector<char32_t> characters;
};

struct MandarinG2P::SegmentResult {
    struct Target {
        std::size_t segmentIdx;
        std::size_t charPos;
    };
    std::vector<Segment> segments;
    std::vector<Target> targets;
};

namespace {

bool isErSuffix(const MandarinReading& reading) {
    return (reading.character == U'儿' || reading.character == U'兒') && reading.syllable.base == "er";
}

// 一 after these is part of a number or an ordinal (十一, 二零二一, 第一).
bool numberBeforeYi(char32_t c) {
    return std::u32string_view(U"〇零一二三四五六七八九十百千万萬亿億两兩第").find(c) != std::u32string_view::npos;
}

// 一 before these is read digit by digit or names a date (一九, 一月).
bool numberAfterYi(char32_t c) {
    return std::u32string_view(U"〇零一二三四五六七八九十月日号號").find(c) != std::u32string_view::npos;
}

// The scalars of `count` characters from `from`, when each stands for one
// of `readings` readings; zeros otherwise.
std::vector<char32_t> scalarsFor(const std::vector<std::string>& chars, std::size_t from, std::size_t count,
                                 std::size_t readings) {
    std::vector<char32_t> scalars(readings, 0);
    if (count != readings) return scalars;
    for (std::size_t k = 0; k < count; ++k) scalars[k] = base::text::firstScalar(chars[from + k]).value_or(0);
    return scalars;
}

}  // namespace

void MandarinErhua::merge(std::vector<MandarinReading>& readings) {
    if (readings.size() < 2) return;
    for (auto a = static_cast<std::ptrdiff_t>(readings.size()) - 1; a >= 1;) {
        const auto i = static_cast<std::size_t>(a);
        const auto& before = readings[i - 1].syllable;
        if (isErSuffix(readings[i]) && !before.base.empty() && before.base != "er") {
            readings[i - 1].syllable.erhua = true;
            readings.erase(readings.begin() + a);
            a -= 2;
        } else {
            a -= 1;
        }
    }
}

std::vector<bool> MandarinNumeralYi::positions(const std::vector<MandarinReading>& readings) {
    std::vector<bool> numeral(readings.size(), false);
    for (std::size_t i = 0; i < readings.size(); ++i) {
        if (readings[i].character != U'一') continue;
        numeral[i] = (i > 0 && numberBeforeYi(readings[i - 1].character)) ||
                     (i + 1 < readings.size() && numberAfterYi(readings[i + 1].character));
    }
    return numeral;
}

MandarinG2P::MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::move(dict)), jiebaHmm_(std::move(jiebaHmm)), g2pw_(std::move(g2pw)) {}

bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    bool found = false;
    base::text::forEachScalar(text, [&found](char32_t s, std::size_t, std::size_t) {
        found = found || (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0x3400 && s <= 0x4DBF) || (s >= 0xF900 && s <= 0xFAFF) ||
                (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007;
    });
    return found;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    static const std::unordered_map<std::string_view, std::string_view> replacements{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"},      {"？", "?"},      {"；", ";"},      {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"}};
    std::string out;
    bool inWhiteSpace = false;
    for (const auto character : base::text::graphemes(text)) {
        const auto first = base::text::firstScalar(character);
        if (first && base::text::isWhiteSpace(*first)) {
            if (!inWhiteSpace && !out.empty()) out += ' ';
            inWhiteSpace = true;
            continue;
        }
        inWhiteSpace = false;
        const auto replaced = replacements.find(character);
        out += replaced == replacements.end() ? character : replaced->second;
    }
    return base::text::trimmed(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    auto& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    std::size_t runStart = 0;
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
        flushLiteral();
        std::string runText;
        for (const auto& c : run) runText += c;
        std::vector<std::string> words;
        if (jiebaHmm_) {
            words = jiebaHmm_->segment(runText);
        } else {
            words = run;
        }
        std::size_t offset = 0;
        for (const auto& word : words) {
            // A long text is read word by word for a while: its task may stop it.
            base::checkCancellation();
            const auto characters = base::text::graphemes(word);
            const auto phrase = characters.size() >= 2 ? dict_->phrases().find(word) : dict_->phrases().end();
            if (phrase != dict_->phrases().end()) {
                segments.push_back({Segment::Kind::pinyin,
                                    phrase->second,
                                    {},
                                    {},
                                    scalarsFor(chars, runStart + offset, characters.size(), phrase->second.size())});
            } else {
                for (std::size_t j = 0; j < characters.size(); ++j) {
                    const auto scalar = base::text::firstScalar(characters[j]);
                    const auto readings = scalar ? dict_->singles().find(*scalar) : dict_->singles().end();
                    if (readings == dict_->singles().end() || readings->second.empty()) {
                        segments.push_back({Segment::Kind::literal, {}, {}, std::string(characters[j]), {}});
                        continue;
                    }
                    if (readings->second.size() > 1) result.targets.push_back({segments.size(), runStart + offset + j});
                    segments.push_back({Segment::Kind::pinyin, {readings->second.front()}, {}, {}, {*scalar}});
                }
            }
            offset += characters.size();
        }
        run.clear();
    };
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens, std::size_t from,
                                    std::size_t count) {
        const auto scalars = scalarsFor(chars, from, count, tokens.size());
        std::vector<Syllable> pending;
        std::vector<char32_t> pendingScalars;
        std::string bopomofo;
        const auto flushSyllables = [&] {
            if (!pending.empty())
                segments.push_back({Segment::Kind::syllables, {}, std::move(pending), {}, std::move(pendingScalars)});
            pending.clear();
            pendingScalars.clear();
        };
        for (std::size_t k = 0; k < tokens.size(); ++k) {
            if (const auto* text = std::get_if<MandarinCustomLexicon::Bopomofo>(&tokens[k])) {
                flushSyllables();
                bopomofo += text->text;
            } else {
                if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo, {}});
                bopomofo.clear();
                pending.push_back(std::get<Syllable>(tokens[k]));
                pendingScalars.push_back(scalars[k]);
            }
        }
        flushSyllables();
        if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo, {}});
    };

    for (std::size_t i = 0; i < chars.size();) {
        const auto& c = chars[i];
        const bool isPunctuation = punctuation.contains(c);
        const auto first = base::text::firstScalar(c);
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
        if (const auto hit = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(*hit->second, i, hit->first);
            i += hit->first;
            continue;
        }
        bool matched = false;
        const auto left = chars.size() - i;
        for (auto h = std::min(left, maxLen); h >= 2 && !matched; --h) {
            const auto phrase = dict_->phrases().find(join(i, h));
            if (phrase == dict_->phrases().end()) continue;
            flushHanziRun();
            flushLiteral();
            segments.push_back(
                {Segment::Kind::pinyin, phrase->second, {}, {}, scalarsFor(chars, i, h, phrase->second.size())});
            i += h;
            matched = true;
        }
        if (matched) continue;
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view text) const {
    if (text.size() > kMaximumInputBytes)
        throw RoveruZedError::inputProcessingFailed("Mandarin G2P input is longer than " +
                                                    std::to_string(kMaximumInputBytes) + " bytes");
    const auto normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw RoveruZedError::inputProcessingFailed("(empty input)");
    std::vector<std::string> chars;
    for (const auto character : base::text::graphemes(normalized)) chars.emplace_back(character);
    auto [segments, targets] = segment(chars);

    if (g2pw_ && !targets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        positions.reserve(targets.size());
        for (const auto& target : targets) positions.push_back(static_cast<std::ptrdiff_t>(target.charPos));
        try {
            const auto picks = g2pw_->disambiguate(chars, positions);
            for (const auto& target : targets) {
                const auto pick = picks.find(target.charPos);
                if (pick == picks.end()) continue;
                segments[target.segmentIdx] = {
                    Segment::Kind::bopomofoOverride, {}, {}, MandarinPolyphoneCatalog::toneDigitForm(pick->second), {}};
            }
        } catch (const std::exception& error) {
            mandarinLogger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                                     ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    std::vector<MandarinReading> pending;
    const auto flushPending = [&] {
        if (pending.empty()) return;
        MandarinErhua::merge(pending);
        std::vector<Syllable> syllables;
        syllables.reserve(pending.size());
        for (const auto& reading : pending) syllables.push_back(reading.syllable);
        MandarinToneSandhi::apply(syllables, MandarinNumeralYi::positions(pending));
        for (const auto& syllable : syllables) {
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
        switch (segment.kind) {
            case Segment::Kind::syllables:
                for (std::size_t k = 0; k < segment.syllables.size(); ++k)
                    pending.push_back({segment.syllables[k], segment.characters[k]});
                break;
            case Segment::Kind::pinyin:
                for (std::size_t k = 0; k < segment.readings.size(); ++k)
                    pending.push_back(
                        {MandarinPinyinNormalizer::normalize(segment.readings[k]), segment.characters[k]});
                break;
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
            case Segment::Kind::bopomofoOverride:
                flushPending();
                output += segment.text;
                break;
        }
    }
    flushPending();
    if (output.empty())
        throw RoveruZedError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    asset_reading::redacted(text) + "'");
    return output;
}

}  // namespace ossavin
