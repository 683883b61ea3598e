#pragma once
// The Japanese front end of the Kokoro engine, built once on the folder of
// downloaded assets ("sys.dic", "unk.dic", "char.bin", "matrix.bin" and the
// word list "ja_words.txt"): Japanese text in, the Kokoro phoneme string
// out. Operations of one instance run one at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ossavin/tts/kokoro/g2p/japanese/japanese_romaniser.h"

namespace ossavin {

struct JapaneseG2PLimits {
    JapaneseDictionaryLimits dictionary;
    std::uintmax_t maximumWordListBytes = std::uintmax_t{64} << 20;
    std::size_t maximumWordListLines = 4'000'000;
};

class JapaneseG2P {
public:
    // Text longer than this is refused rather than read.
    static constexpr std::size_t kMaximumInputBytes = std::size_t{1} << 20;

    // Loads and checks the dictionary, then reads the word list: one entry
    // per line (any Unicode line end), empty lines skipped, each line
    // trimmed of spaces and tabs. Dictionary errors pass unchanged; a
    // missing or unreadable word list, one that is not UTF-8 or over the
    // byte limit is the file system's error; one of more lines than its
    // limit is RoveruZedError.modelNotLoaded.
    explicit JapaneseG2P(const std::filesystem::path& directory, const JapaneseG2PLimits& limits = {});

    // RoveruZedError.inputProcessingFailed for text that is empty once
    // trimmed, too long, or gives no phoneme; base::CancellationError when
    // the current task is asked to stop before the phonemes are handed back.
    std::string phonemize(std::string_view text);

    const japanese_cutlet::WordSet& dictionaryWords() const noexcept { return dictionaryWords_; }

    // The lines of a word list's text, as the constructor reads them; none
    // when the text holds more than maximumLines non-empty lines.
    static std::optional<japanese_cutlet::WordSet> parseWordList(std::string_view text, std::size_t maximumLines);

private:
    std::mutex mutex_;
    JapaneseTokenizer tokenizer_;
    japanese_cutlet::WordSet dictionaryWords_;
};

}  // namespace ossavin
