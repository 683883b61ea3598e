#pragma once
// The windowed, cache-free streaming recogniser of the Parakeet Unified
// model set. Audio is appended in buffers of any format; whenever the next
// window of the geometry is complete it is turned into normalised mel
// features, encoded, and the frames it commits are decoded greedily with one
// token history for the whole stream. finish() flushes the held-back
// look-ahead and returns the text.
//
// Thread safety: every method may be called from any thread. State is
// guarded by one mutex that is never held across a prediction, the rescoring
// session or the partial-transcript callback. Windows are decoded by one
// call at a time; a second processBufferedAudio() or finish() while one runs
// waits for it. A reset() or cleanup() during a call starts a new stream
// generation: the call then ends quietly, its window in flight stores
// nothing in the new stream and it plans none of the new stream's windows
// (a finish() so cut short returns "").

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/unified/unified_config.h"
#include "ossavin/unified/unified_mel_extractor.h"
#include "ossavin/unified/unified_rnnt_decoder.h"
#include "ossavin/unified/unified_streaming_windower.h"

namespace ossavin {

class StreamingUnifiedAsrManager : public StreamingAsrManager {
public:
    // Seconds of audio gathered before a boosted segment is rescored, and
    // the audio kept before the first pending token.
    static constexpr double vocabSegmentSeconds = 15.0;
    static constexpr double vocabPreRollSeconds = 1.0;

    // Loads nothing. Without a configuration the encoder runs on CPU and
    // Neural Engine with low-precision accumulation allowed. Throws
    // std::invalid_argument for a geometry that fails UnifiedConfig::validate.
    StreamingUnifiedAsrManager(std::optional<mlrt::ModelConfiguration> configuration, const UnifiedConfig& config,
                               UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~StreamingUnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (320ms)".
    std::string displayName() const override;

    // Loads the streaming encoder of this geometry and precision, the
    // decoder, the joint network and "vocab.json" from a model folder. All
    // or nothing: a failure leaves the recogniser as it was before the call.
    void loadModels(const std::filesystem::path& folder);
    // Fetches what is missing into `modelsRoot` (the context's models root
    // when absent) and loads from its "parakeet-unified-en-0.6b" folder.
    void loadModels(const DownloadContext& context, const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // The contract's loader: the standard download context, its models root.
    void loadModels() override;

    // Rescoring of finished segments toward a custom vocabulary. Throws the
    // session's construction error and then changes nothing.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<RescorerConfig> config = std::nullopt);

    void appendAudio(const platform::PcmBuffer& buffer) override;
    // Already 16 kHz mono samples.
    void appendSamples(std::span<const float> samples);
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Where a window in flight has got to: its encoder has run (its frames
    // are not counted as decoded yet), or its decoder has (its tokens are
    // not stored yet). Told on the decoding thread without the lock, so a
    // test can hold a window there while the stream is reset.
    enum class WindowStage { encoded, decoded };
    using WindowStageObserver = std::function<void(WindowStage)>;
    void setWindowStageObserver(WindowStageObserver observer);

    // Pending token timings (seconds from the stream start), emptied.
    std::vector<TokenTiming> consumeTokenTimings();
    std::vector<WordTiming> consumeWordTimings();

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    mlrt::ModelConfiguration mlConfiguration() const;
    bool isLoaded() const;
    // Received samples still held for windows to come.
    std::size_t pendingSampleCount() const;
    // The configuration the encoder is loaded with for a given recogniser
    // configuration: an int8 encoder asked to use all units runs on CPU and
    // Neural Engine.
    static mlrt::ModelConfiguration encoderConfiguration(const mlrt::ModelConfiguration& configuration,
                                                         UnifiedEncoderPrecision precision);
    static mlrt::ModelConfiguration defaultConfiguration();

private:
    struct Models;

    std::string currentTranscriptLocked() const;
    // The generation of the stream now held; throws when no models are loaded.
    std::uint64_t currentStream() const;
    // Plans, encodes and decodes windows of `stream` until the windower has
    // none or the stream is reset, then rescores a finished segment.
    void runWindows(std::uint64_t stream, bool isFinal);
    // Plans and decodes the next window of `stream`; false when there is none
    // or the stream was reset (nothing stored then).
    bool processNextWindow(std::uint64_t stream, bool isFinal);
    void storeEmissionsLocked(const std::vector<UnifiedRnntDecoder::Emission>& emissions, const Tokenizer& tokenizer);
    void trimSamplesLocked();
    void maybeRescoreSegment(std::uint64_t stream, bool force);
    void dropVocabAudioLocked(std::int64_t count);
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);
    void resetLocked();

    AppLogger logger_{"UnifiedStreaming"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    mlrt::ModelConfiguration mlConfiguration_;
    std::shared_ptr<const Models> models_;
    std::shared_ptr<UnifiedRnntDecoder> rnntDecoder_;
    std::vector<float> samples_;
    std::int64_t samplesGlobalStart_ = 0;
    UnifiedStreamingWindower windower_;
    std::string transcriptCache_;
    std::vector<TokenTiming> pendingTokenTimings_;
    PartialTranscriptCallback partialCallback_;
    WindowStageObserver windowStageObserver_;
    std::uint64_t generation_ = 0;  // bumped by reset() and cleanup()
    bool processing_ = false;
    bool warnedAfterFinish_ = false;

    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace ossavin
