// Removes a word decoded twice at a chunk seam, once capitalised and once in
// lower case ("the The"); exact repetitions are left alone.

#include <cmath>
#include <string_view>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/utf8.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/asr/parakeet/vocabulary_pieces.h"

namespace ossavin {

namespace {

// A run of tokens forming one word. `core` is its text without outer punctuation and whitespace
// but with its case kept, as the case decides which copy survives.
struct Word {
    std::vector<DecodedToken> tokens;
    std::string core;
    int startTimestamp = 0;
    bool endsSentence = false;
};

bool startsWithLetter(const std::string& text) {
    if (text.empty()) return false;
    return base::text::isAlphabetic(base::text::decodeScalar(text, 0).scalar);
}

}  // namespace

// Groups tokens into words, marks duplicates against a reference word, then rebuilds the list from
// the kept words.
std::vector<DecodedToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                                     const Vocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() < 2) return tokens;
    // The chunk overlap in frames, the farthest apart two readings may start: 2 s would be 25
    // frames.
    const auto maxGapFrames = static_cast<int>(std::lround(overlapSeconds_ / 0.08));

    std::vector<Word> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // The first token opens a word even when it is a continuation piece, so words.back() is
        // valid below.
        if (i == 0 || pieceStartsWord(pieceOrEmpty(vocabulary, tokens[i].token)))
            words.push_back(Word{{}, {}, tokens[i].timestamp, false});
        words.back().tokens.push_back(tokens[i]);
    }
    static const base::text::CharacterSet trimSet =
        base::text::CharacterSet::punctuationCharacters().united(base::text::CharacterSet::whitespaces());
    for (Word& w : words) {
        std::string text;
        for (const DecodedToken& t : w.tokens) {
            text += pieceAfterWordStart(pieceOrEmpty(vocabulary, t.token));
        }
        w.core = base::text::trimmed(text, trimSet);
        // Looks at the untrimmed text, because trimming has removed the closing mark from `core`.
        w.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
    }

    std::vector<bool> kept(words.size(), true);
    // The last kept word, which need not be the previous one: after a drop, the next word is
    // compared with the survivor.
    std::optional<std::size_t> ref;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (!ref) {
            ref = i;
            continue;
        }
        const Word& r = words[*ref];
        const Word& cur = words[i];
        const std::string curLower = base::text::lowercased(cur.core);
        const std::string refLower = base::text::lowercased(r.core);
        // A sentence end between the two blocks the match, so "the. The" stays whole.
        bool pair = !cur.core.empty() && !r.core.empty() && cur.core != r.core && curLower == refLower &&
                    startsWithLetter(cur.core) && !r.endsSentence &&
                    cur.startTimestamp - r.startTimestamp <= maxGapFrames;
        if (!pair) {
            ref = i;
        } else if (cur.core != curLower) {
            // The later copy has capitals, so it goes: "the The" becomes "the". The reference
            // stays, and a third copy is checked against it.
            kept[i] = false;
        } else if (r.core != refLower) {
            // The earlier copy has capitals and the later has none, so "The the" also becomes
            // "the", and the survivor becomes the reference.
            kept[*ref] = false;
            ref = i;
        } else {
            kept[i] = false;
        }
    }
    std::vector<DecodedToken> out;
    for (std::size_t i = 0; i < words.size(); ++i)
        if (kept[i]) out.insert(out.end(), words[i].tokens.begin(), words[i].tokens.end());
    return out;
}

}  // namespace ossavin
