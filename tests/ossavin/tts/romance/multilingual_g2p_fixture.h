#pragma once
// A multilingual G2P model folder written by the tests: two tiny compiled
// programs with the real model interface over byte ids (byte b is id b + 3,
// 0 start, 1 end).
//
// Encoder: last_hidden_state is input_ids as floats with the end id 1
// appended.
// Decoder, two ways:
//   echo      (no rows) step s answers the encoder's id at 7 + s: after a
//             seven-byte prefix ("<fra>: ", "<spa>: ") it spells the word's
//             bytes back and then ends;
//   scripted  step s answers with the scores of rows[s] (kByteScriptedSteps
//             rows at most; steps past the last row repeat it).

#include <filesystem>
#include <string_view>
#include <vector>

namespace ossavin::testing {

inline constexpr int kByteVocabularySize = 260;
inline constexpr int kByteScriptedSteps = 130;

struct MultilingualG2PScript {
    std::vector<std::vector<float>> rows;  // empty: echo
    bool writeEncoder = true;
    bool writeDecoder = true;
};

// Scores with `value` (default 1) at `id` and 0 elsewhere.
std::vector<float> byteScores(int id, float value = 1.0f);
// Rows that write the bytes of `answer` and then end.
std::vector<std::vector<float>> spellingRows(std::string_view answer);

void writeMultilingualG2PFolder(const std::filesystem::path& folder, const MultilingualG2PScript& script = {});

}  // namespace ossavin::testing
