#pragma once
// A streaming recogniser over the Parakeet TDT models: audio buffers of any
// format go in, are converted to 16 kHz mono and cut into overlapping windows
// (left context, centre chunk, right context), and each window is decoded
// carrying the decoder state and the token history from window to window.
// Every decoded window is published as an update; the recogniser also keeps
// a confirmed (stable) and a volatile (provisional) transcript.
//
// Threads: any thread may call any operation. streamAudio() never blocks, so
// capture callbacks may call it directly. Windows are decoded on the
// recogniser's own recognition task; the lock is never held across a
// decode, a rescoring pass or a channel hand-over. Results of a window whose
// decode spanned a reset() are discarded.
//
// Limits: the input queue holds at most `maxPendingInputSeconds` of audio
// (counted at each buffer's own rate); a buffer that does not fit is dropped
// with a warning and counted, so a stalled decoder cannot make the queue grow
// without bound. The sample buffer itself keeps fewer than L + 2C + R
// samples after each append.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/concurrency/async_channel.h"
#include "base/concurrency/task.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/asr/parakeet/asr_models.h"
#include "ossavin/sliding_window/sliding_window_asr_config.h"
#include "ossavin/sliding_window/sliding_window_asr_error.h"
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_stream.h"
#include "platform/audio/pcm_buffer.h"

namespace ossavin {

// How much audio the input queue may hold before buffers are dropped.
struct SlidingWindowInputLimits {
    double maxPendingInputSeconds = 120.0;
};

class SlidingWindowAsrManager : public std::enable_shared_from_this<SlidingWindowAsrManager> {
public:
    using UpdateStream = base::AsyncChannel<SlidingWindowTranscriptionUpdate>;

    using Limits = SlidingWindowInputLimits;

    static std::shared_ptr<SlidingWindowAsrManager> create(SlidingWindowAsrConfig config = {}, Limits limits = {});
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const SlidingWindowAsrConfig& config() const noexcept { return config_; }

    // Builds a boosting session; on failure the previous one stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                     std::optional<RescorerConfig> config = std::nullopt);
    // Downloads (when missing) and loads the version-3 int8 model set.
    void loadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    const AsrModels::ProgressHandler& progressHandler = {});
    // Uses an already loaded model set (shared, not copied).
    void loadModels(const AsrModels& models);

    // Validates the configuration and starts the recognition task. Throws
    // invalidConfiguration, ASRError::notInitialized without models, and
    // streamAlreadyExists while an earlier recognition task still reads the
    // input (one input is never read by two tasks).
    void startStreaming(AudioSource source);
    // Queues the buffer and returns at once; false when it was dropped (the
    // input is closed, or it would exceed the input limit).
    bool streamAudio(platform::PcmBuffer buffer);
    // A new update stream that becomes the only receiver of updates; the
    // previous one gets no more updates.
    UpdateStream transcriptionUpdates();
    // Closes the input, waits until the tail is decoded, ends the update
    // stream and returns the whole transcript. Throws the last window error
    // when every window failed.
    std::string finish();
    void reset();
    // cancel() and release of the models.
    void cleanup();
    // Closes the input, stops the recognition task and ends the update stream.
    void cancel();

    // Counters, for callers that report on a stream.
    std::int64_t processedChunks() const;
    std::int64_t failedWindowCount() const;
    std::int64_t droppedInputBuffers() const;

private:
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config, Limits limits);

    struct Window {
        std::vector<float> samples;
        std::int64_t startSample = 0;
        bool isLastChunk = false;
    };

    void runRecognition();
    void appendSamplesAndProcess(std::vector<float> samples);
    void flushRemaining();
    // Takes the next regular (or, when `tail`, tail) window, advances the
    // window position and discards what later windows cannot need.
    std::optional<Window> takeWindow(bool tail, std::uint64_t& generation);
    void discardBefore(std::int64_t nextCentre);  // with the lock held
    void processWindow(const Window& window, std::uint64_t generation);
    void updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm);  // lock held
    void retractDroppedTokens(std::int64_t dropped, const AsrManager& manager);                    // lock held
    void attemptErrorRecovery(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    TdtDecoderState freshDecoderState(const AsrManager& manager) const;
    std::int64_t receivedSamples() const { return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size()); }
    std::int64_t inputWeight(const platform::PcmBuffer& buffer) const;

    AppLogger logger_{"SlidingWindowASR"};
    AudioConverter audioConverter_;
    const SlidingWindowAsrConfig config_;
    const std::int64_t maxPendingInput_;  // microseconds of audio
    const base::AsyncChannel<platform::PcmBuffer> input_{base::BufferingPolicy::unbounded()};
    std::atomic<std::int64_t> pendingInput_{0};
    std::atomic<std::int64_t> droppedInputBuffers_{0};
    std::atomic<bool> overflowReported_{false};

    mutable std::mutex mutex_;
    std::optional<UpdateStream> updateContinuation_;
    std::uint64_t updateStreamId_ = 0;
    std::shared_ptr<AsrManager> asrManager_;
    std::shared_ptr<base::Task<void>> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<int> accumulatedTokenTimestamps_;
    std::optional<std::string> lastWindowRenderedLastWord_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::exception_ptr lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::uint64_t generation_ = 0;  // bumped by reset() and startStreaming()
};

// Pure helpers of the window bookkeeping.
namespace sliding_window {
// Adds windowStartSample / 1280 (toward zero) to every timestamp.
std::vector<int> applyGlobalFrameOffset(std::vector<int> timestamps, std::int64_t windowStartSample);
// The non-empty ones of the two joined by one space.
std::string appendingVolatile(const std::string& current, const std::string& addition);
// The last word of the window as rendered after boosting: the replacement of
// the raw text's last word when one was applied, else the final text's last
// word.
std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& finalText,
                                            const std::vector<RescoringResult>& replacements);
}  // namespace sliding_window

}  // namespace ossavin
