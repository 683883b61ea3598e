#pragma once
// Scripted TDT models for tests: a prediction network and a joint network
// written as small ML programs, whose answers are chosen per encoder frame.
//
// Tokens live in a compact index space: `tokenIds[i]` is the real id of
// compact index i, and the last entry is the blank. The prediction network
// turns the last token into a one-hot "slot" (its compact index) in the first
// elements of its 640-wide output, and counts its own calls in the LSTM state
// (h_out = h_in + 1, c_out = c_in + 2), unless an LSTM is asked for. The joint network reads, from the
// encoder frame, a table of token logits per slot ([slots, tokens]) followed
// by a table of duration logits per slot ([slots, 5]), so a test writes into
// each frame which token and duration class follows each previous token.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "mlrt/model/model.h"

namespace mlrt::testing {
class WeightBlobWriter;
}

namespace ossavin::testing {

// The blank of the 8192-piece vocabulary the fixtures default to.
inline constexpr int kTdtBlank = 8192;

// A small vocabulary several recogniser tests script: "▁hello", "▁world",
// "▁again" and ".".
inline constexpr int kTdtHello = 10, kTdtWorld = 11, kTdtAgain = 12, kTdtDot = 7883;
const std::map<int, std::string>& helloWorldPieces();

// A 440 Hz tone at `amplitude` for the first `speechSamples` of 16 kHz
// audio, then silence up to `total`.
std::vector<float> toneThenSilence(std::size_t speechSamples, std::size_t total, float amplitude = 0.1f);

struct TdtFixtureOptions {
    std::vector<int> tokenIds;  // compact index -> real id; last entry is the blank
    int blankId = kTdtBlank;
    int encoderHidden = 64;
    int decoderLayers = 2;
    int topK = 0;  // 0: the joint has no top-K outputs
    // A prediction network of stacked LSTM layers (640 wide, seeded weights)
    // instead of the call-counting one. Its input gate and cell input are set
    // so that each layer's output is close to 0.76 × the one-hot slot, which
    // keeps the joint's answers; the weak seeded recurrent weights make the
    // carried state real but never change an answer.
    bool lstm = false;
};

// Writes the prediction network alone into `modelFolder`: inputs "targets",
// "target_length", "h_in", "c_in"; outputs "decoder" [1, 640, 1], "h_out", "c_out".
void writePredictionNetwork(const std::filesystem::path& modelFolder, const TdtFixtureOptions& options);

// Writes "Decoder.mlmodelc" and a joint folder (named `jointName`) into `folder`.
void writeTdtModels(const std::filesystem::path& folder, const TdtFixtureOptions& options,
                    const std::string& decoderName = "Decoder.mlmodelc",
                    const std::string& jointName = "JointDecisionv3.mlmodelc");

// Encoder output [1, hidden, frames] whose frames script the joint network.
class ScriptedEncoder {
public:
    static constexpr int durationClasses = 5;

    // Every frame and slot starts as "blank with duration class `blankDuration`".
    ScriptedEncoder(const TdtFixtureOptions& options, int frames, int blankDuration = 1);

    // At `frame`, after the token `previousId` (real id; the blank for a
    // fresh state), the joint answers `tokenId` with `durationClass`; the
    // winning logit is `logit` and the others 0.
    ScriptedEncoder& set(int frame, int previousId, int tokenId, int durationClass, float logit = 8.0f);
    // Same answer after every previous token.
    ScriptedEncoder& setAll(int frame, int tokenId, int durationClass, float logit = 8.0f);
    // Explicit token logits (compact order) after `previousId`.
    ScriptedEncoder& setLogits(int frame, int previousId, const std::vector<float>& logits, int durationClass);

    // The probability the joint reports for a winning logit.
    float probabilityOf(float logit = 8.0f) const;

    mlrt::MultiArray array() const;         // Float32 [1, hidden, frames]
    std::vector<float> frame(int t) const;  // one frame's hidden values

private:
    int compact(int tokenId) const;
    float& at(int frame, int index);

    TdtFixtureOptions options_;
    int frames_;
    std::vector<float> values_;  // [frames][hidden]
};

// A whole tiny model set in one folder: a front end whose one-band "mel" is
// the log energy of each 1280-sample frame, an encoder that switches every
// frame between the all-blank script and `speech` by that energy (so speech
// decodes to the scripted tokens and silence to nothing), the prediction and
// joint networks above, and the vocabulary file. Windows are 240000 samples.
struct ModelSetFiles {
    std::string preprocessor = "Preprocessor.mlmodelc";
    std::string encoder = "Encoder.mlmodelc";  // empty: the front end holds the encoder (fused)
    std::string decoder = "Decoder.mlmodelc";
    std::string joint = "JointDecisionv3.mlmodelc";
    std::string vocabulary = "parakeet_vocab.json";
    // When set, statements between the scripted answer and the encoder's
    // output: they read `scripted` ([1, hidden, 188]) and define `encoder`
    // with the same values, adding their weights to `weights`. Used to give
    // the encoder the arithmetic of a real one whose result is then dropped.
    std::function<std::string(mlrt::testing::WeightBlobWriter& weights)> encoderWork;
};
void writeModelSet(const std::filesystem::path& folder, const TdtFixtureOptions& options, const ScriptedEncoder& speech,
                   const std::map<int, std::string>& pieces, const ModelSetFiles& files = {},
                   int encoderLengthDivisor = 1);

// A vocabulary file (JSON array) with "t<i>" for every id below `blankId`
// and the given pieces.
void writeVocabulary(const std::filesystem::path& file, int blankId, const std::map<int, std::string>& pieces);

}  // namespace ossavin::testing
