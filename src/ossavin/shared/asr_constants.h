#pragma once
// Numbers the speech recognisers agree on, and the conventions of their
// SentencePiece vocabularies.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ossavin {

struct ASRConstants {
    ASRConstants() = delete;

    static constexpr int sampleRate = 16000;
    static constexpr double maxDurationSeconds = 15.0;
    static constexpr int maxModelSamples = 240000;
    static constexpr double minimumAudioDurationSeconds = 0.3;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int samplesPerEncoderFrame = 1280;
    static constexpr double secondsPerEncoderFrame = 0.08;
    static constexpr double highWERThreshold = 0.15;
    // U+2581, the word-boundary mark of SentencePiece pieces.
    static constexpr std::string_view sentencePieceWordBoundary = "\u2581";
    static constexpr int standardOverlapFrames = 25;
    static constexpr int duplicateFrameTolerance = 25;
    static constexpr float minConfidence = 0.1f;
    static constexpr float maxConfidence = 1.0f;

    // Punctuation pieces of the default recognition vocabulary: 7883, 7956, 8020.
    static const std::vector<int>& punctuationTokens();
    // ".", "?", "!", "。", "？", "！"
    static const std::set<std::string>& sentenceFinalPunctuation();

    // ceil(samples / 1280).
    static int calculateEncoderFrames(long long samples);
    // trunc(sampleRate × 0.3).
    static int minimumRequiredSamples(int sampleRate);
    // Ids whose piece, after dropping one leading boundary mark or blank, is
    // sentence-final punctuation.
    static std::set<int> punctuationTokenIds(const std::unordered_map<int, std::string>& vocabulary);
};

}  // namespace ossavin
