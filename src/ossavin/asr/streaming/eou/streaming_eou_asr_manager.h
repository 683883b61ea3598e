#pragma once
// The Parakeet end-of-utterance streaming recogniser: a small cache-aware
// streaming encoder and a transducer decoder whose vocabulary has an
// end-of-utterance token. Overlapping windows (160, 320 or 1280 ms
// geometry) are decoded as they complete; partial text, token times and raw
// pieces accumulate, and an end of utterance is confirmed once the decoder
// has reported it and no text has followed for the debounce time.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the state and is never held across a prediction or a callback.
// Windows are decoded by one call at a time. Each window is decoded from a
// copy of the stream state (caches and decoder state) and stored only if no
// reset(), cleanup() or load happened meanwhile, so an old stream never
// leaks into a new one; a window that fails changes nothing and stays
// pending.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/fs/environment.h"
#include "mlrt/array/multi_array.h"
#include "mlrt/model/model.h"
#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/streaming/eou/rnnt_decoder.h"
#include "ossavin/asr/streaming/pending_audio.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/asr/streaming/streaming_chunk_size.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

class StreamingEouAsrManager : public StreamingAsrManager,
                               public StreamingAsrTokenTimestampProvider,
                               public StreamingAsrRawTokenProvider,
                               public StreamingAsrEouProvider {
public:
    using EouCallback = std::function<void(const std::string&)>;
    // Longest silence one injectSilence() call appends.
    static constexpr double maximumInjectedSilenceSeconds = 60.0;

    // Loads nothing. `environment` is consulted at load for OSSA_EOU_FUSED
    // (the process environment when absent).
    StreamingEouAsrManager(mlrt::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                           std::int64_t eouDebounceMs = 1280, bool debugFeatures = false,
                           std::optional<base::fs::Environment> environment = std::nullopt);
    ~StreamingEouAsrManager() override;

    // "Parakeet EOU 120M (<window ms>ms)".
    std::string displayName() const override;

    // Loads the encoder, prediction and joint networks (the fused network
    // instead of the last two when OSSA_EOU_FUSED is "1" and the file
    // exists) and vocab.json. All or nothing.
    void loadModels(const std::filesystem::path& folder);
    void loadModels(const DownloadContext& context, const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels() override;

    // Audio waiting to be decoded is bounded: appending beyond it throws
    // ASRError::processingFailed and appends nothing.
    static constexpr std::size_t maximumPendingSamples = PendingAudio::maximumSamples;

    void appendAudio(const platform::PcmBuffer& buffer) override;
    void appendSamples(std::span<const float> samples);
    // Appends zero samples; non-finite or non-positive durations are
    // ignored and one call appends at most maximumInjectedSilenceSeconds;
    // the pending bound applies as to appended audio.
    void injectSilence(double seconds);
    void processBufferedAudio() override;
    // appendAudio and the drain loop; always returns "".
    std::string process(const platform::PcmBuffer& buffer);
    std::string finish() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    void setPartialCallback(PartialTranscriptCallback callback) { setPartialTranscriptCallback(std::move(callback)); }
    void setEouCallback(EouCallback callback);
    std::string getPartialTranscript() const override;

    std::vector<std::int64_t> getTokenTimestampsMs() const override;
    std::vector<std::string> getRawTokenStrings() const override;
    std::vector<std::int64_t> getEouTimestampsMs() const override;

    // Writes {"count", "mel_features"} of the collected features.
    void saveDebugFeatures(const std::filesystem::path& file) const;

    StreamingChunkSize chunkSize() const noexcept { return chunkSize_; }
    bool debugFeatures() const noexcept { return debugFeatures_; }
    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    void setEouDebounceMs(std::int64_t milliseconds);
    mlrt::ModelConfiguration configuration() const;
    std::size_t pendingSampleCount() const;
    std::int64_t processedChunks() const;
    bool usesFusedDecoder() const;

private:
    struct Loaded;
    struct StreamState;

    void requireModelsLocked() const;
    // Decodes the window at the front of the pending samples: a whole one,
    // or when final what is left, zero-padded. False when there is none or
    // the stream changed under it (nothing stored then).
    bool decodeFrontWindow(bool isFinal);
    void drainCompleteWindows();
    void resetStreamLocked();
    std::string transcriptLocked() const;

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const StreamingChunkGeometry geometry_;
    const bool debugFeatures_;
    const base::fs::Environment environment_;
    AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool processing_ = false;
    mlrt::ModelConfiguration configuration_;
    std::shared_ptr<const Loaded> loaded_;
    std::shared_ptr<StreamState> state_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<std::int64_t> accumulatedTokenTimestampsMs_;
    std::vector<std::string> accumulatedRawTokenStrings_;
    std::vector<std::int64_t> accumulatedEouTimestampsMs_;
    std::vector<float> debugFeatureBuffer_;
    std::int64_t processedChunks_ = 0;
    std::int64_t totalSamplesProcessed_ = 0;
    bool eouDetected_ = false;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t eouDebounceMs_;
    std::uint64_t generation_ = 0;
    PartialTranscriptCallback partialCallback_;
    EouCallback eouCallback_;
};

}  // namespace ossavin
