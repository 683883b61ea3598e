#pragma once
// Tiny cache-aware streaming model sets written as real ML programs with the
// folders' file names and the models' feature names and shapes.
//
// Both encoders turn the mel input into one speech flag per encoder frame
// (some mel band, averaged over the frame, above `speechThreshold`) and
// output it delayed by one frame: the first frame of a chunk repeats the
// last flag of the previous chunk, which the encoder hands over through a
// cache ("cache_channel" for Nemotron, "cache_last_time" for the
// end-of-utterance model). Fed back correctly, the flags of consecutive
// chunks form one continuous sequence; a cache that is not fed back breaks
// every word that spans a chunk boundary into two. The other caches count
// chunks, so a test can see them advance.
//
// The prediction network reports whether the last token starts a word; the
// joint network emits the word start at a speech frame outside a word and
// "ord" at a silent frame inside one, so every spoken stretch decodes to
// "word". The end-of-utterance joint also reports the end-of-utterance
// token on silent frames after "ord".

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "../shared/test_support.h"

namespace ossavin::testing {

// Nemotron vocabulary ids (blank 4).
// Samples in one chunk of both Nemotron fixtures' default 560 ms (56 mel
// frames of 160 samples).
inline constexpr std::size_t kFixtureChunkSamples = 8960;

inline constexpr int kNemoWordStart = 1;  // "▁w"
inline constexpr int kNemoWordEnd = 2;    // "ord"
inline constexpr int kNemoOther = 3;      // "▁x"
inline constexpr int kNemoBlank = 4;

struct NemotronFixtureOptions {
    std::int64_t chunkMelFrames = 56;  // 560 ms chunks, 7 encoder frames
    std::int64_t preEncodeCache = 9;
    bool writeMetadata = true;
    // Writes decoder_joint.mlmodelc, which emits "▁x" where the separate
    // networks emit "▁w", so a test can tell which path decoded.
    bool fused = false;
    // A joint network that never chooses the blank.
    bool neverBlank = false;
    // An encoder whose "encoded" is all zeros.
    bool zeroEncoder = false;
    bool writeTokenizer = true;
    // Malformed outputs: a cache length of two elements, or logits without
    // a score for the blank.
    bool wrongCacheLenShape = false;
    bool shortLogits = false;
    // An encoder that also does about a GFLOP of work that does not change
    // its answers, so a test can act while one chunk is inside it.
    bool slowEncoder = false;
    float speechThreshold = -6.0f;
};

// Writes the model set into `folder` (created).
void writeNemotronModelSet(const std::filesystem::path& folder, const NemotronFixtureOptions& options = {});
std::string nemotronMetadataJson(const NemotronFixtureOptions& options);

// Multilingual vocabulary ids (blank 6); 3 and 4 are the language tags.
inline constexpr int kMultiWordStart = 1;  // "▁w"
inline constexpr int kMultiWordEnd = 2;    // "ord"
inline constexpr int kMultiTagEs = 3;      // "<es>"
inline constexpr int kMultiTagEn = 4;      // "<en>"
inline constexpr int kMultiOther = 5;      // "▁x"
inline constexpr int kMultiBlank = 6;

// A multilingual variant folder. The encoder takes "prompt_id" and passes it
// on as a third channel of "encoded"; at the first speech frame of a stream
// (last token still the blank) the joint emits the language tag of the
// prompt (1 = es, 2 = en, 0 = auto, which decodes as es) before the word, so
// a stream reads "<es> ▁w ord". Prompt table {"auto": 0, "es": 1, "en": 2}.
// The fused models emit "▁x" where the bare pair emits "▁w", so a test can
// tell which path decoded; every prediction network counts its runs in
// h_out (+1) and c_out (+2).
struct MultilingualFixtureOptions {
    bool bare = true;  // decoder.mlmodelc and joint.mlmodelc
    bool bareDecoderOnly = false;
    bool argmax = false;     // decoder_joint_argmax.mlmodelc (returns token_id)
    bool noEncProj = false;  // decoder_joint_noencproj.mlmodelc (fed encoder_proj)
    bool fused = false;      // decoder_joint.mlmodelc
    bool batched = false;    // joint_noencproj_batched.mlmodelc: the bare joint over K frames at once
    std::int64_t batchedK = 16;
    // The encoder keeps the handed-over flag in a model state ("carry")
    // and takes no channel or time cache.
    bool statefulEncoder = false;
    bool projection = false;     // the encoder also returns "encoder_proj" [1, T, 640]
    bool corruptArgmax = false;  // decoder_joint_argmax.mlmodelc holds a broken program
    bool packagesOnly = false;   // every model as a ".mlpackage" without a compiled folder
    bool writeMetadata = true;
    bool writeTokenizer = true;
    bool shortEncoded = false;  // "encoded" of rank 2
    bool emptyTokenId = false;  // decoder_joint_argmax returns an empty token_id
    bool neverBlank = false;    // the bare joint always prefers "▁x" over the blank
    std::int64_t chunkMelFrames = 56;
    // A bare decoder that, once its state has counted this many emitted
    // tokens, no longer lets a word or a tag start: a stream decodes its
    // first words and then hears nothing, while a fresh state hears again.
    std::int64_t deafAfterTokens = 0;
    // A bare decoder that fails when a language tag is fed to a fresh state,
    // as a forced prefix's seed does; inside a stream a tag always follows a
    // run that emitted it, so the stream's own decoding never fails.
    bool failingSeed = false;
    // An encoder that fails on the second chunk it encodes when the first
    // ended in speech: a stream that starts quietly never meets it, while
    // a re-decode of a longer span, whose first chunk ends mid-word, does.
    bool failingAfterSpeechAtFirstChunkEnd = false;
};

void writeMultilingualModelSet(const std::filesystem::path& folder, const MultilingualFixtureOptions& options = {});
std::string multilingualMetadataJson(const MultilingualFixtureOptions& options);

// End-of-utterance vocabulary ids.
inline constexpr int kEouWordStart = 1;  // "▁w"
inline constexpr int kEouWordEnd = 2;    // "ord"
inline constexpr int kEouUnmapped = 3;   // no piece in vocab.json

struct EouFixtureOptions {
    std::int64_t melFrames = 17;       // of one window (160 ms geometry)
    std::int64_t encoderFrames = 3;    // more than the two decoded per window
    std::int64_t framesPerOutput = 4;  // mel frames per encoder frame
    std::int64_t preCacheSize = 16;
    std::int64_t validOutputLen = 2;  // frames decoded per window: the flag handed over is the last of them
    // Writes decoder_joint_decision_fused.mlmodelc, emitting the unmapped id
    // where the separate networks emit "▁w".
    bool fused = false;
    // An encoder that also does a few GFLOP of work that does not change its
    // answers, so a test can act while one window is inside it.
    bool slowEncoder = false;
    float speechThreshold = -6.0f;
};

void writeEouModelSet(const std::filesystem::path& folder, const EouFixtureOptions& options = {});
// The options for a chunk geometry: 160 ms (17 mel frames, 3 × 4), 320 ms
// (64, 5 × 8) or 1280 ms (129, 16 × 8).
EouFixtureOptions eouOptions(std::int64_t melFrames, std::int64_t encoderFrames, std::int64_t framesPerOutput,
                             std::int64_t preCacheSize, std::int64_t validOutputLen);

// 16 kHz samples: `lead` seconds of silence, then for each (tone, gap) pair
// a 440 Hz tone of that length at amplitude 0.3 followed by silence.
std::vector<float> toneBursts(double lead, const std::vector<std::pair<double, double>>& toneAndGap);

// spokenWords (shared/test_support.h) with this fixture's gaps.
std::vector<float> spokenWords(const std::vector<std::string>& words, double gapSeconds = 0.8,
                               double leadSeconds = 0.3);

}  // namespace ossavin::testing
