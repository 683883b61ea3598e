#pragma once
// The Mandarin text front end of the Kokoro engine: Chinese text in, one
// phoneme string in the Kokoro Mandarin symbols out. In order: numbers read
// as Chinese, punctuation and white space normalised, the text cut (custom
// lexicon first, then the phrase dictionary longest first, then the jieba
// model over the remaining runs), a reading per character (the g2pW model
// choosing among a polyphonic character's readings, else the dictionary's
// first), erhua merged, tone sandhi, and each syllable encoded.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_custom_lexicon.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_g2pw_model.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_jieba_hmm.h"
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_pinyin.h"

namespace ossavin {

// A syllable with the character it reads; 0 when it stands for no single
// character (a custom-lexicon entry whose tokens and characters differ in
// number).
struct MandarinReading {
    MandarinPinyinNormalizer::Syllable syllable;
    char32_t character = 0;
    // The character reads digits of the input (一 of "1.5", read 一点五).
    bool readsDigits = false;
    // The syllable belongs to a word of two or more characters that the
    // phrase dictionary or the custom lexicon reads.
    bool inDictionaryWord = false;
};

struct MandarinErhua {
    // The "er" syllable of the suffix 儿 (兒) after another syllable becomes
    // that syllable's r-colouring; its own tone is dropped. Other "er"
    // syllables (二, 而, 耳) are words of their own and stay, and so does a
    // 儿 that a dictionary word reads with a tone (女儿 nǚ ér, 儿子 ér zi);
    // one it reads in the neutral tone is the suffix.
    static void merge(std::vector<MandarinReading>& readings);
};

struct MandarinNumeralYi {
    // For each reading, whether it is a 一 read as a number, which keeps its
    // first tone: inside a number (十一, 二零二一), after 第, before a digit
    // (一九, 点一四), before 月, 日 or 号 (dates), and a 一 that reads the
    // digit 1 before 点 ("1.5", "1:30", "1点"). Before 百, 千, 万, a measure
    // word or anything else, 一点 "a little" included, it is the word "one"
    // and changes tone.
    static std::vector<bool> positions(const std::vector<MandarinReading>& readings);
};

class MandarinG2P {
public:
    // Text longer than this is refused rather than read.
    static constexpr std::size_t kMaximumInputBytes = std::size_t{1} << 20;

    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::optional<MandarinJiebaHmm> jiebaHmm = std::nullopt,
                std::shared_ptr<MandarinG2pwModel> g2pw = nullptr);

    const MandarinCustomLexicon& customLexicon() const noexcept { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    // The phoneme string; RoveruZedError.inputProcessingFailed for text that
    // is empty after normalisation, gives no phoneme, or is too long. A
    // failing g2pW model is logged and the dictionary readings are kept.
    std::string phonemize(std::string_view text) const;

    // True when the text holds a Chinese ideograph (or 〇).
    static bool looksLikeHanzi(std::string_view text);
    // Full-width punctuation to ASCII, 「」『』 to curly quotes, runs of white
    // space to one space, trimmed.
    static std::string normalizeText(std::string_view text);

private:
    struct Segment;
    struct SegmentResult;
    // `readsDigits`: for each character, whether it reads digits of the input.
    SegmentResult segment(const std::vector<std::string>& characters, const std::vector<bool>& readsDigits) const;

    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace ossavin
