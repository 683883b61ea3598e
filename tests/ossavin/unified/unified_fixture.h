#pragma once
// A tiny Parakeet Unified model set written as real ML programs with the
// folder's file names and the models' input and output names.
//
// The encoder is a word-boundary detector over the normalised mel features:
// each encoder frame averages 8 mel frames, a frame is speech when some mel
// bin lies more than `speechThreshold` standard deviations above its window
// mean, and frames past "encoder_length" (mel_length / 8) are masked to
// silence. Its four channels are [onset, offset, speech, valid]. The
// prediction network is a two-layer LSTM over the one-hot of the last token.
// The joint network (softmax and arg-max inside) emits the word start "▁w"
// at an onset unless the last token already is one, and "ord" at an offset
// after "▁w": every spoken word separated by silence decodes to "word".

#include <filesystem>
#include <string>
#include <vector>

#include "../shared/test_support.h"
#include "ossavin/unified/unified_config.h"

namespace ossavin::testing {

inline constexpr int kWordStartId = 7;  // "▁w"
inline constexpr int kWordEndId = 8;    // "ord"
inline constexpr int kUnmappedId = 9;   // has no piece in vocab.json

struct UnifiedFixtureOptions {
    // Streaming geometries whose encoders are written (int8 and fp16 names).
    std::vector<UnifiedConfig> geometries;
    bool offlineEncoder = true;
    float speechThreshold = 0.5f;
    // Emit the id without a piece right after every word start.
    bool emitUnmappedToken = false;
    // Streaming encoders that also do about 1.4 GFLOP of work that does not
    // change their answers, so a test can act while one runs.
    bool slowEncoder = false;
};

// Writes the model set into `folder` (the "parakeet-unified-en-0.6b" folder).
void writeUnifiedModelSet(const std::filesystem::path& folder, const UnifiedFixtureOptions& options);

// The encoder's program text for T mel frames and F encoder frames.
// `extraWork`, when given, is MIL that reads "mel" and defines
// `tensor<fp32, [1]> nothing` (a zero that depends on its work); the score
// adds it, so the work runs on every prediction without changing answers.
std::string unifiedEncoderProgram(std::int64_t melFrames, std::int64_t encoderFrames, float speechThreshold,
                                  const std::string& extraWork = {});

// Writes only the encoder of a geometry (T mel frames, F encoder frames).
void writeUnifiedEncoder(const std::filesystem::path& modelFolder, std::int64_t melFrames, std::int64_t encoderFrames,
                         float speechThreshold, bool slow = false);

// The four geometries the system builds.
std::vector<UnifiedConfig> allStreamingGeometries();

// spokenWords (shared/test_support.h) with this fixture's gaps.
std::vector<float> spokenWords(const std::vector<std::string>& words, double gapSeconds = 0.6,
                               double leadSeconds = 0.5);

}  // namespace ossavin::testing
