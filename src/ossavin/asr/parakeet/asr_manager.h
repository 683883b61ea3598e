#pragma once
// The offline Parakeet recogniser: holds one loaded model set with its
// vocabulary, runs audio windows through preprocessor, encoder and the TDT
// decoder, and turns tokens into results with timings and a confidence.
//
// Any thread may call any operation; the manager's lock is held only while
// its fields are read or replaced, never across a prediction, so calls on one
// manager interleave. The decoder state belongs to the caller (in-out) and
// concurrent calls must pass distinct states. Worker clones share the loaded
// models. Inputs up to one model window (240000 samples) decode in one
// window; longer inputs go to the long-audio chunk processor.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/parakeet/tdt_decoder_state.h"
#include "ossavin/asr/parakeet/token_processing.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_sample_source.h"
#include "ossavin/shared/progress_emitter.h"
#include "ossavin/shared/token_language_filter.h"
#include "platform/audio/pcm_buffer.h"

namespace ossavin {

class AsrManager : public std::enable_shared_from_this<AsrManager> {
public:
    static constexpr std::int64_t modelWindowSamples = 240000;
    static constexpr std::int64_t frameSamples = 1280;

    // Which lengths an inference attempt declares to the models.
    struct InferenceLengthPolicy {
        static constexpr std::int64_t encoderFull = 1;       // all mel frames valid
        static constexpr std::int64_t preprocessorFull = 2;  // whole array as audio_length
        static constexpr std::int64_t trimmedTail = 4;       // silence the tail to whole frames, >= 0.2 s shorter
        std::int64_t rawValue = 0;

        bool contains(std::int64_t flag) const noexcept { return (rawValue & flag) != 0; }
        // Set flags joined by "+" ("encoderFull+trimmedTail"); "actual" when empty.
        std::string description() const;
        bool operator==(const InferenceLengthPolicy&) const = default;
    };
    // encoderFull, preprocessorFull, trimmedTail, encoderFull+trimmedTail, preprocessorFull+trimmedTail.
    static const std::vector<InferenceLengthPolicy>& emptyDecodeRecoveryPolicies();

    struct InferenceResult {
        TdtHypothesis hypothesis;
        int encoderSequenceLength = 0;
    };

    struct InferenceArguments {
        std::optional<std::int64_t> originalLength;  // valid samples; all when absent
        std::optional<int> actualAudioFrames;
        int contextFrameAdjustment = 0;
        bool isLastChunk = false;
        int globalFrameOffset = 0;
        std::optional<Language> language;
        std::optional<int> emitTokensAfterGlobalFrame;
        std::optional<int> initialTimeIndexOverride;
    };

    struct ChunkResult {
        std::vector<int> tokens;
        std::vector<int> timestamps;  // window-local frames
        std::vector<float> confidences;
        int encoderSequenceLength = 0;
        std::int64_t droppedPreviousTokens = 0;
    };

    // What the long-audio chunk processor receives for one transcription.
    struct LongAudioJob {
        const AudioSampleSource& source;
        std::int64_t totalSamples;
        std::chrono::steady_clock::time_point startTime;
        std::function<void(double)> progressHandler;
        std::optional<Language> language;
    };
    using LongAudioProcessor = std::function<ASRResult(AsrManager&, const LongAudioJob&)>;
    // Installs the long-audio chunk processor of this manager (and of the
    // worker clones made after it); an empty function removes it. Without
    // one, inputs longer than a model window fail with processingFailed.
    void setLongAudioProcessor(LongAudioProcessor processor);

    static std::shared_ptr<AsrManager> create(const ASRConfig& config = ASRConfig::defaultConfig(),
                                              const std::optional<AsrModels>& models = std::nullopt);

    const ASRConfig& config() const noexcept { return config_; }
    bool isAvailable() const;
    int decoderLayerCount() const;
    std::optional<AsrModelVersion> modelVersion() const;
    std::optional<AsrModels> models() const;
    Vocabulary vocabulary() const;
    std::set<int> punctuationTokenIds() const;
    std::int64_t parallelChunkConcurrency() const noexcept { return config_.parallelChunkConcurrency; }
    bool melChunkContext() const noexcept { return config_.melChunkContext(); }
    bool dualDecodeArbitration() const noexcept { return config_.dualDecodeArbitration; }
    bool seamGapRepair() const noexcept { return config_.seamGapRepair; }
    double seamGapRepairMinGapSeconds() const noexcept { return config_.seamGapRepairMinGapSeconds; }

    // A manager sharing this one's models, configuration and long-audio
    // processor; none without models.
    std::shared_ptr<AsrManager> makeWorkerClone() const;
    void loadModels(const AsrModels& models);
    void reset();
    void cleanup();
    std::string convertTokensToText(const std::vector<int>& tokenIds) const;

    // --- One window through the models -----------------------------------
    // A window's samples, shared read-only by the models' audio input and
    // the recovery attempts that may follow, so none of them copies it.
    using WindowSamples = std::shared_ptr<const std::vector<float>>;
    InferenceResult runInference(WindowSamples samples, InferenceLengthPolicy policy, TdtDecoderState& decoderState,
                                 const InferenceArguments& arguments);
    // One ordinary attempt plus the empty-decode recovery.
    InferenceResult executeMLInferenceWithTimings(std::vector<float> samples, TdtDecoderState& decoderState,
                                                  const InferenceArguments& arguments);
    // Pads to whole frames when allowed and the result stays within a window.
    static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::vector<float> samples,
                                                                         bool allowAlignment);
    static bool shouldRecoverEmptyDecode(std::span<const float> samples, std::int64_t actualLength);
    static bool recoveryIsCredible(const TdtHypothesis& hypothesis);

    // --- Results -----------------------------------------------------------
    float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<int>& tokenDurations) const;
    DeduplicationResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                     std::int64_t maxOverlap,
                                                     const std::optional<std::vector<int>>& previousTimestamps,
                                                     const std::optional<std::vector<int>>& currentTimestamps,
                                                     int frameTolerance, const std::set<int>* punctuationTokens) const;

    // --- Transcription entry points ---------------------------------------
    ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribe(const platform::PcmBuffer& buffer, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                         std::optional<Language> language = std::nullopt);
    // Through a memory-mapped temporary sample file and the chunk processor;
    // the temporary file is removed on every path.
    ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                   std::optional<Language> language = std::nullopt);
    // The samples a source serves (a disk-backed file, say) through the
    // long-audio processor, read window by window and never copied whole.
    ASRResult transcribe(const AudioSampleSource& source, std::optional<Language> language = std::nullopt);
    ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                  std::optional<Language> language = std::nullopt);
    // The current progress session's stream (starting one when none is active).
    ProgressEmitter::Stream transcriptionProgressStream();

    // --- Sliding-window transcription ------------------------------------
    ChunkResult transcribeChunk(std::vector<float> samples, TdtDecoderState& decoderState,
                                const std::vector<int>& previousTokens,
                                const std::optional<std::vector<int>>& previousTokenTimestamps, int globalFrameOffset,
                                bool isLastChunk, std::optional<Language> language = std::nullopt);

    explicit AsrManager(const ASRConfig& config);

private:
    // What install() published, never changed once published: a
    // transcription takes a pointer to it, not a copy of the vocabularies
    // (thousands of entries each, on the path a dictation waits on).
    struct Loaded {
        std::optional<AsrModels> models;
        Vocabulary vocabulary;
        std::set<int> punctuationTokenIds;
    };
    std::shared_ptr<const Loaded> snapshot() const;
    void install(const AsrModels& models);
    ASRResult runLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                           std::chrono::steady_clock::time_point startTime, std::optional<Language> language);
    TdtHypothesis decodeWindow(const Loaded& loaded, const mlrt::MultiArray& encoderOutput, int encoderSequenceLength,
                               int validFrames, TdtDecoderState& decoderState, const InferenceArguments& arguments);
    // Runs the recovery policies on copies of `snapshotState`; on a credible
    // result replaces `decoderState` and the result.
    bool recoverEmptyDecode(const WindowSamples& samples, std::int64_t decodeLength,
                            const TdtDecoderState& snapshotState, TdtDecoderState& decoderState,
                            const InferenceArguments& arguments, InferenceResult& result);

    AppLogger logger_;
    const ASRConfig config_;
    AudioConverter audioConverter_;
    ProgressEmitter progressEmitter_;
    // The buffer of a dictation's window (960 KB), kept and handed out again
    // once nothing refers to it: each fresh page of a new one costs a fault,
    // on the path a dictation waits on.
    std::shared_ptr<std::vector<float>> reusableWindow();

    mutable std::mutex mutex_;
    std::shared_ptr<const Loaded> loaded_;
    std::mutex windowMutex_;
    std::shared_ptr<std::vector<float>> spareWindow_;
    LongAudioProcessor longAudioProcessor_;
};

}  // namespace ossavin
