#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2p.h"

#include <algorithm>
#include <unordered_map>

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
};

struct MandarinG2P::SegmentResult {
    struct Target {
        std::size_t segmentIdx;
        std::size_t charPos;
    };
    std::vector<Segment> segments;
    std::vector<Target> targets;
};

void MandarinErhua::merge(std::vector<Syllable>& syllables) {
    if (syllables.size() < 2) return;
    for (auto a = static_cast<std::ptrdiff_t>(syllables.size()) - 1; a >= 1;) {
        const auto i = static_cast<std::size_t>(a);
        if (syllables[i].base == "er" && !syllables[i - 1].base.empty() && syllables[i - 1].base != "er") {
            syllables[i - 1].erhua = true;
            syllables.erase(syllables.begin() + a);
            a -= 2;
        } else {
            a -= 1;
        }
    }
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
        segments.push_back({Segment::Kind::literal, {}, {}, literal});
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
            const auto characters = base::text::graphemes(word);
            const auto phrase = characters.size() >= 2 ? dict_->phrases().find(word) : dict_->phrases().end();
            if (phrase != dict_->phrases().end()) {
                segments.push_back({Segment::Kind::pinyin, phrase->second, {}, {}});
            } else {
                for (std::size_t j = 0; j < characters.size(); ++j) {
                    const auto scalar = base::text::firstScalar(characters[j]);
                    const auto readings = scalar ? dict_->singles().find(*scalar) : dict_->singles().end();
                    if (readings == dict_->singles().end() || readings->second.empty()) {
                        segments.push_back({Segment::Kind::literal, {}, {}, std::string(characters[j])});
                        continue;
                    }
                    if (readings->second.size() > 1) result.targets.push_back({segments.size(), runStart + offset + j});
                    segments.push_back({Segment::Kind::pinyin, {readings->second.front()}, {}, {}});
                }
            }
            offset += characters.size();
        }
        run.clear();
    };
    const auto emitLexiconHit = [&](const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> pending;
        std::string bopomofo;
        for (const auto& token : tokens) {
            if (const auto* text = std::get_if<MandarinCustomLexicon::Bopomofo>(&token)) {
                if (!pending.empty()) segments.push_back({Segment::Kind::syllables, {}, std::move(pending), {}});
                pending.clear();
                bopomofo += text->text;
            } else {
                if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo});
                bopomofo.clear();
                pending.push_back(std::get<Syllable>(token));
            }
        }
        if (!pending.empty()) segments.push_back({Segment::Kind::syllables, {}, std::move(pending), {}});
        if (!bopomofo.empty()) segments.push_back({Segment::Kind::literal, {}, {}, bopomofo});
    };

    for (std::size_t i = 0; i < chars.size();) {
        const auto& c = chars[i];
        const bool isPunctuation = punctuation.contains(c);
        const auto first = base::text::firstScalar(c);
        if (isPunctuation || (first && *first < 0x80)) {
            flushHanziRun();
            if (isPunctuation) {
                flushLiteral();
                segments.push_back({Segment::Kind::punctuation, {}, {}, c});
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        if (const auto hit = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(*hit->second);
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
            segments.push_back({Segment::Kind::pinyin, phrase->second, {}, {}});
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
                    Segment::Kind::bopomofoOverride, {}, {}, MandarinPolyphoneCatalog::toneDigitForm(pick->second)};
            }
        } catch (const std::exception& error) {
            mandarinLogger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                                     ") \u2014 falling back to dict pick");
        }
    }

    std::string output;
    std::vector<Syllable> pending;
    const auto flushPending = [&] {
        if (pending.empty()) return;
        MandarinErhua::merge(pending);
        MandarinToneSandhi::apply(pending);
        for (const auto& syllable : pending) {
            if (const auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                output += *encoded;
            } else {
                mandarinLogger().warning("Mandarin G2P dropped untranslatable syllable '" +
                                         mandarin_assets::redacted(syllable.base) + std::to_string(syllable.tone) +
                                         "'");
            }
        }
        pending.clear();
    };
    for (const auto& segment : segments) {
        switch (segment.kind) {
            case Segment::Kind::syllables:
                pending.insert(pending.end(), segment.syllables.begin(), segment.syllables.end());
                break;
            case Segment::Kind::pinyin:
                for (const auto& reading : segment.readings)
                    pending.push_back(MandarinPinyinNormalizer::normalize(reading));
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
                                                    mandarin_assets::redacted(text) + "'");
    return output;
}

}  // namespace ossavin
