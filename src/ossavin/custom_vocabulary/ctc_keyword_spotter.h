#pragma once
// Finds where vocabulary terms were spoken: runs the companion CTC model over
// 16 kHz mono audio, turns its head into per-frame log-probabilities, and
// locates each term's CTC token sequence in them. Also scores one token
// sequence inside a window of frames (the rescorer's constrained search).
//
// The model's input is fixed at maxModelSamples: shorter audio is padded and
// its frames trimmed afterwards; longer audio runs in chunks of that length
// overlapping by chunkOverlapSamples, whose overlapping frames are averaged
// in the probability domain.
//
// An immutable value: copies may be used from several threads at once.
// Only computing log-probabilities can fail (ASRError::processingFailed or
// a model-runtime error); spotting itself never fails.

#include <optional>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"
#include "ossavin/custom_vocabulary/ctc_dp_algorithm.h"
#include "ossavin/custom_vocabulary/ctc_models.h"
#include "ossavin/custom_vocabulary/custom_vocabulary_context.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

class CtcKeywordSpotter {
public:
    using LogProbs = std::vector<std::vector<float>>;

    struct CtcLogProbResult {
        LogProbs logProbs;
        double frameDuration = 0;  // seconds
        int totalFrames = 0;
        int audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;
        int totalFrames = 0;
        int startFrame = 0;  // inclusive
        int endFrame = 0;    // exclusive
        double startTime = 0;
        double endTime = 0;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        LogProbs logProbs;
        double frameDuration = 0;
        int totalFrames = 0;
    };

    AppLogger logger{"CtcKeywordSpotter"};
    CtcModels models;
    int blankId = 0;
    int sampleRate = 16000;
    int maxModelSamples = 240000;
    int chunkOverlapSamples = 32000;
    bool debugMode = false;
    float temperature = ContextBiasingConstants::ctcTemperature;
    float blankBias = ContextBiasingConstants::blankBias;

    CtcKeywordSpotter(CtcModels models, int blankId);

    // Every term of the vocabulary spotted in the audio, term by term in
    // vocabulary order and by start frame within a term, with the
    // log-probabilities that were searched. Empty audio runs no model.
    SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;
    SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbs& logProbs, double frameDuration,
                                                const CustomVocabularyContext& customVocabulary,
                                                std::optional<float> minScore) const;
    // The single best occurrence of the tokens inside frames
    // [searchStartFrame, searchEndFrame), without a threshold; -infinity
    // (frames at the clamped start) when the window is shorter than the tokens.
    CtcWordSpot ctcWordSpotConstrained(const LogProbs& logProbs, const std::vector<int>& keywordTokens,
                                       int searchStartFrame, int searchEndFrame) const;

    // --- Log-probabilities ------------------------------------------------
    // One pass of both models over at most maxModelSamples samples.
    CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
    // Chunks of maxModelSamples every maxModelSamples - chunkOverlapSamples.
    CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;

    struct AudioInput {
        mlrt::MultiArray array;
        int validCount = 0;
    };
    AudioInput prepareAudioArray(const std::vector<float>& audioSamples) const;
    mlrt::DictionaryFeatureProvider makeAudioFeatureProvider(const mlrt::MultiArray& array, int length) const;
    mlrt::DictionaryFeatureProvider makeEncoderInput(const mlrt::MultiArray& melFeatures,
                                                     std::optional<int> melLength) const;
    // Rank 3 [1, T, V] or rank 4 [1, V, 1, T]; each row log-softmaxed.
    LogProbs makeLogProbs(const mlrt::MultiArray& output, float temperature, float blankBias) const;
    LogProbs trimLogProbs(LogProbs rows, int audioSampleCount) const;
    static std::vector<float> logSoftmax(const std::vector<float>& row, float temperature);
    static LogProbs applyLogSoftmax(const LogProbs& rawLogits, int blankId, float temperature, float blankBias);
    // The log of the mean of two probabilities, entry by entry.
    static std::vector<float> averageLogProbRows(const std::vector<float>& a, const std::vector<float>& b);

private:
    std::vector<KeywordDetection> spotTerms(const LogProbs& logProbs, double frameDuration, int totalFrames,
                                            const CustomVocabularyContext& customVocabulary,
                                            std::optional<float> minScore) const;
};

}  // namespace ossavin
