#pragma once
// The English Nemotron streaming recogniser: a cache-aware streaming encoder
// and a transducer decoder over fixed chunks of 16 kHz mono audio (2240,
// 1120 or 560 ms, from the model folder's metadata.json). Audio is appended
// in buffers of any format; every complete chunk is decoded as soon as
// processBufferedAudio() runs, the running transcript goes to the partial
// callback, and finish() returns the utterance's text with token timings.
// finish() keeps the recurrent state, so the next utterance continues the
// stream; reset() starts from silence.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the state and is never held across a prediction or the callback.
// Chunks are decoded by one call at a time; later calls wait their turn. A
// chunk is decoded from a copy of the stream state and its result is stored
// only if no reset(), cleanup() or load happened meanwhile, so an old
// stream never leaks into a new one. A chunk that fails changes nothing and
// its samples stay pending.

#include <condition_variable>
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
#include "ossavin/asr/streaming/nemotron/nemotron_chunk_pipeline.h"
#include "ossavin/asr/streaming/nemotron_chunk_size.h"
#include "ossavin/asr/streaming/pending_audio.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "ossavin/asr/streaming/tokenizer.h"
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_types.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"

namespace ossavin {

class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    // Loads nothing. Without a configuration the models run on CPU and
    // Neural Engine with low-precision accumulation allowed.
    explicit StreamingNemotronAsrManager(std::optional<mlrt::ModelConfiguration> configuration = std::nullopt,
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
    ~StreamingNemotronAsrManager() override;

    // "Nemotron 0.6B (<chunk ms>ms)" of the loaded (or built-in) geometry.
    std::string displayName() const override;

    // Loads metadata.json (when present; else the built-in 2240 ms values),
    // the encoder, prediction and joint networks, the fused network when
    // present and tokenizer.json, and probes the encoder. All or nothing: a
    // failure leaves the recogniser as it was before the call.
    void loadModels(const std::filesystem::path& folder);
    // Fetches what is missing into `modelsRoot` (the context's models root
    // when absent) and loads the requested chunk size's folder.
    void loadModels(const DownloadContext& context, const std::optional<std::filesystem::path>& modelsRoot,
                    const std::optional<mlrt::ModelConfiguration>& configuration = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    void loadModels() override;

    // Audio waiting to be decoded is bounded: appending beyond it throws
    // ASRError::processingFailed and appends nothing.
    static constexpr std::size_t maximumPendingSamples = PendingAudio::maximumSamples;

    void appendAudio(const platform::PcmBuffer& buffer) override;
    // Already 16 kHz mono samples.
    void appendSamples(std::span<const float> samples);
    void processBufferedAudio() override;
    // appendAudio and processBufferedAudio, checking the models first. The
    // text arrives through the callback; always returns "".
    std::string process(const platform::PcmBuffer& buffer);
    // Decodes every complete chunk, then the rest padded with zeros to one
    // chunk, and returns the utterance's text.
    std::string finish() override;
    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };
    FinishResult finishWithTokenTimings();
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
    void setPartialCallback(PartialTranscriptCallback callback) { setPartialTranscriptCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;
    std::vector<TokenTiming> getTokenTimings() const;

    NemotronStreamingConfig config() const;
    mlrt::ModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const noexcept { return requestedChunkSize_; }
    bool isLoaded() const;
    bool usesFusedDecoderJoint() const;
    std::size_t pendingSampleCount() const;
    std::int64_t processedChunks() const;
    // The stream state the next chunk starts from (copies), for inspection.
    std::optional<NemotronStreamState> streamState() const;

    static mlrt::ModelConfiguration defaultConfiguration();

private:
    struct Loaded;

    void requireModelsLocked(bool needTokenizer) const;
    // Decodes the first chunk of the pending samples: a whole one, or when
    // final what is left, zero-padded. False when there is none or the
    // stream changed under it (nothing stored then).
    bool decodeFrontChunk(bool isFinal);
    void drainCompleteChunks();
    void resetStreamLocked();
    std::string transcriptLocked() const;

    AppLogger logger_{"NemotronStreaming"};
    AudioConverter audioConverter_;
    const std::optional<NemotronChunkSize> requestedChunkSize_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool processing_ = false;
    mlrt::ModelConfiguration mlConfiguration_;
    NemotronStreamingConfig config_;
    std::shared_ptr<const Loaded> loaded_;
    std::optional<NemotronStreamState> state_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    std::int64_t processedChunks_ = 0;
    std::uint64_t generation_ = 0;
    PartialTranscriptCallback partialCallback_;
};

}  // namespace ossavin
