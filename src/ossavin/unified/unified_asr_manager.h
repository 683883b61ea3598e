#pragma once
// The offline Parakeet Unified recogniser: a whole recording is cut into
// windows of just under 15 s that overlap by 2 s, each window is encoded and
// decoded from a fresh decoder state, and the windows' tokens are merged
// with the long-audio merge operations. Through the streaming contract it
// only buffers audio and transcribes the whole buffer in finish().
//
// Thread safety: every method may be called from any thread; the mutex is
// never held across a prediction, the rescoring or the callback. Each window
// decodes with its own decoder state, so transcriptions running at the same
// time never mix histories.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/unified/unified_config.h"

namespace ossavin {

// The offline window plan, in whole encoder frames.
struct UnifiedBatchLayout {
    UnifiedConfig config;

    std::int64_t windowSamples() const;   // whole frames in 15 s: 239360 at 16 kHz
    std::int64_t overlapSamples() const;  // at most 2 s and half a window: 32000
    std::int64_t strideSamples() const { return windowSamples() - overlapSamples(); }
    // Window starts for a recording of `totalSamples`; a later window is
    // planned only when it reaches audio the previous one did not cover.
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

struct TranscriptionWithTimings {
    std::string text;
    std::vector<TokenTiming> tokenTimings;
};

class UnifiedAsrManager : public StreamingAsrManager {
public:
    UnifiedAsrManager(std::optional<mlrt::ModelConfiguration> configuration, const UnifiedConfig& config,
                      UnifiedEncoderPrecision encoderPrecision = UnifiedEncoderPrecision::int8);
    ~UnifiedAsrManager() override;

    // "Parakeet Unified 0.6B (offline 15s batch)".
    std::string displayName() const override;

    // All or nothing: a failure leaves the recogniser as it was.
    void loadModels(const std::filesystem::path& folder);
    void loadModels(const DownloadContext& context, const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels() override;

    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<RescorerConfig> config = std::nullopt);

    // 16 kHz mono samples to text. Throws ASRError notInitialized before a
    // load; encoder and decoder errors pass through.
    std::string transcribe(std::span<const float> samples);
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);
    std::string transcribe(const platform::PcmBuffer& buffer);

    // Streaming contract: audio is buffered and transcribed in finish().
    void appendAudio(const platform::PcmBuffer& buffer) override;
    void appendSamples(std::span<const float> samples);
    void processBufferedAudio() override {}
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    std::string getPartialTranscript() const override;

    // Timed tokens to token timings: tokens without a piece are skipped; each
    // lasts one frame unless the next starts earlier; the last ends no later
    // than the clip (but not before its own start).
    static std::vector<TokenTiming> tokenTimings(const std::vector<DecodedToken>& tokens, double secondsPerFrame,
                                                 const Vocabulary& vocabulary,
                                                 std::optional<double> clipDuration = std::nullopt);

    const UnifiedConfig& config() const noexcept { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const noexcept { return encoderPrecision_; }
    const UnifiedBatchLayout& layout() const noexcept { return layout_; }
    mlrt::ModelConfiguration mlConfiguration() const;
    void setMlConfiguration(const mlrt::ModelConfiguration& configuration);
    bool isLoaded() const;

private:
    struct Models;

    std::vector<DecodedToken> decodedTokens(std::span<const float> samples, const Models& models);
    std::vector<DecodedToken> transcribeWindow(std::span<const float> samples, std::int64_t chunkStart,
                                               std::int64_t chunkEnd, const Models& models);
    std::string rescoreIfConfigured(const std::string& text, const std::vector<DecodedToken>& merged,
                                    std::span<const float> samples, const Models& models);
    std::shared_ptr<const Models> loadedModels() const;

    AppLogger logger_{"UnifiedOffline"};
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    const UnifiedBatchLayout layout_;
    AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    mlrt::ModelConfiguration mlConfiguration_;
    std::shared_ptr<const Models> models_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::uint64_t generation_ = 0;  // bumped by reset() and cleanup()
};

}  // namespace ossavin
