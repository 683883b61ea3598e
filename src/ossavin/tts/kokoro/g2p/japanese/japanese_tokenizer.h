#pragma once
// Cuts Japanese text into words by the minimum-cost lattice over a MeCab
// dictionary: at every position some path reaches, the dictionary words
// that start there and, where the character table asks for them, unknown
// words of the character's category join the cheapest path ending at that
// position, paying their word cost and the connection cost; the cheapest
// path to the end, read back, is the word sequence. White space makes no
// word: paths pass over it.
//
// tokenize keeps all its state in the call and only reads the dictionary,
// so calls may run in parallel on one tokenizer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ossavin/tts/kokoro/g2p/japanese/japanese_mecab_dictionary.h"

namespace ossavin {

class JapaneseTokenizer {
public:
    // A text whose lattice would grow past this many nodes (the default of
    // maximumNodes) is refused with RoveruZedError.inputProcessingFailed
    // instead of being cut.
    static constexpr std::size_t kMaximumNodes = std::size_t{1} << 22;

    struct Word {
        std::string surface;
        std::string pron;           // empty for an unknown word
        std::string kana;           // empty for an unknown word
        std::int64_t charType = 0;  // default category of the first character
        bool isUnknown = false;
        friend bool operator==(const Word&, const Word&) = default;
    };

    explicit JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary,
                               std::size_t maximumNodes = kMaximumNodes)
        : dictionary_(std::move(dictionary)), maximumNodes_(maximumNodes) {}

    const JapaneseMecabDictionary& dictionary() const noexcept { return *dictionary_; }

    // The words of the cheapest path, in text order; empty for empty or
    // all-white-space text and for text whose end no path reaches.
    std::vector<Word> tokenize(std::string_view text) const;

private:
    std::shared_ptr<const JapaneseMecabDictionary> dictionary_;
    std::size_t maximumNodes_;
};

}  // namespace ossavin
