#pragma once
// A G2P model folder written by the tests: the vocabulary and two tiny
// compiled programs with the real model interface.
//
// Vocabulary: start 1, end 2, unknown 3; graphemes "a".."z" are ids 10..35
// and each id's phoneme is its letter again; "07" names id 7 ("x"), "x1"
// is no id, the two-character grapheme "ch" (id 9) is never used; ids 36
// to 39 have no phoneme.
//
// Decoder, two ways:
//   echo      (no rows) at step s it answers the encoder's id s + 1, so it
//             spells the word's known letters back and then ends with the
//             end id the input closes with;
//   scripted  step s answers with the scores of rows[s] (kScriptedSteps
//             rows at most; steps past the last row repeat it).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ossavin/tts/g2p/g2p_model.h"

namespace ossavin::testing {

inline constexpr int kG2PVocabularySize = 40;
inline constexpr int kScriptedSteps = 80;

struct G2PScript {
    std::vector<std::vector<float>> rows;  // empty: echo
    bool writeEncoder = true;
    bool writeDecoder = true;
    bool writeVocabulary = true;
    std::string encoderMetadata;  // the encoder's metadata.json, when not empty
};

// Scores with `value` (default 1) at `id` and 0 elsewhere.
std::vector<float> scoresFor(int id, float value = 1.0f);

// The vocabulary described above, as JSON text.
std::string g2pVocabularyJson();

// MIL lines that turn `chosen` (fp32 [1, ?], one id per position) into
// "logits" [1, ?, vocabularySize]: 1 at each position's id, 0 elsewhere.
std::string oneHotLogitsBody(int vocabularySize);
// MIL lines of "logits" [1, ?, vocabularySize]: the rows of a constant table
// of `tableRows` rows picked by `indices` (an int32 [1, ?] variable). Table
// row r is rows[r - leadingRows], the first row before that and the last
// row after the end.
std::string tableLogitsBody(const std::vector<std::vector<float>>& rows, int tableRows, int leadingRows,
                            int vocabularySize, const std::string& indices);

void writeG2PFolder(const std::filesystem::path& folder, const G2PScript& script = {});

// A model over a scripted folder written at `folder` that spells every word
// "ba": the model a test passes to an engine to see that it is the one used.
std::shared_ptr<G2PModel> baSpellingG2PModel(const std::filesystem::path& folder);

}  // namespace ossavin::testing
