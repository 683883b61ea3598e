#pragma once
// Fixtures of custom-vocabulary boosting tests:
// - a companion CTC model folder of our own, whose front end cuts the audio
//   into 1280-sample frames and whose encoder reads the first `classes`
//   samples of each frame as that frame's logits, so a test scripts the
//   model's output by writing numbers into the audio;
// - tokenizer.json writers: a small hand-made one and one shaped like the
//   hub's (1024 pieces with "▁" word starts, merges learned from a text,
//   added tokens);
// - synthetic log-probability matrices with planted tokens.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace ossavin::testing {

// 240000 samples in, 187 frames of 1280 samples out (the tail is dropped).
inline constexpr int companionFrames = 187;
inline constexpr int companionFrameSamples = 1280;

struct CompanionModelOptions {
    int classes = 5;  // output width; the blank is the last class
    bool audioTwoDimensional = true;
    bool audioFloat16 = false;
    bool melLengthOutput = true;
    // "ctc_head_raw_output", "ctc_head_output" or any other name (no head).
    std::string headName = "ctc_head_raw_output";
    bool headRank4 = false;  // [1, V, 1, T] instead of [1, T, V]
    bool headRank2 = false;  // [1, T * V]: an unusable rank
    bool melOutput = true;   // false: the front end has no melspectrogram_features
};

// Writes MelSpectrogram.mlmodelc and AudioEncoder.mlmodelc into folder.
void writeCompanionModels(const std::filesystem::path& folder, const CompanionModelOptions& options = {});
// vocab.json from a map of id to text.
void writeTokenTable(const std::filesystem::path& folder, const std::map<int, std::string>& vocabulary);
void writeText(const std::filesystem::path& file, const std::string& text);

// Audio that makes frame `frame` of a chunk starting at sample `chunkStart`
// carry the given logits (one per class).
void scriptFrame(std::vector<float>& audio, std::size_t chunkStart, int frame, const std::vector<float>& logits);

// A hub-shaped tokenizer.json: pieces for every character of `alphabet`
// (and "▁"), merges learned from `corpus` until 1024 pieces exist (filler
// pieces make up the rest when the text runs out of pairs), "<unk>" as an
// added token with id 0.
std::string hubShapedTokenizerJson(const std::string& corpus, const std::string& alphabet);

// Frames of `classes` log-probabilities: each frame gives `logHigh` to its
// chosen class and spreads the rest evenly over the others.
std::vector<std::vector<float>> framesOf(const std::vector<int>& bestClasses, int classes, float high = 0.98f);

}  // namespace ossavin::testing
