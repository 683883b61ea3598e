#pragma once
// The multilingual Nemotron streaming recogniser: a cache-aware encoder fed
// a language prompt, and a transducer decoder whose vocabulary holds
// language-tag tokens. 16 kHz samples are buffered and cut into fixed
// chunks (from the variant's metadata.json); each complete chunk is decoded
// at once, the running transcript goes to the partial callback, and finish()
// decodes the rest and returns the utterance's text. Language tags never
// reach the text; the first one is the detected language. finish() keeps
// the encoder and decoder state; reset() starts a new stream.
//
// Thread safety: every method may be called from any thread. One mutex
// guards the state and is never held across a prediction or the callback.
// Stream operations (process, finish) run one at a time. A chunk is decoded
// from a copy of the stream state and stored only when it succeeded and no
// reset, cleanup or load happened meanwhile: a failed chunk changes nothing
// and stays buffered, so retrying it cannot emit its words twice.
//
// While a chunk decodes, the next one (when already buffered) is encoded
// beside it; the next chunk uses that encoding only when the prompt has not
// changed in between.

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

#include "mlrt/model/model_configuration.h"
#include "ossavin/asr/parakeet/asr_types.h"
#include "ossavin/asr/streaming/nemotron/nemotron_blank_rescue.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_chunk.h"
#include "ossavin/asr/streaming/nemotron/nemotron_multilingual_models.h"
#include "ossavin/asr/streaming/nemotron/nemotron_silence_gate.h"
#include "ossavin/asr/streaming/nemotron/nemotron_vocabulary_bias.h"
#include "ossavin/asr/streaming/pending_audio.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_converter.h"
#include "platform/audio/pcm_buffer.h"

namespace ossavin {

struct SharedNemotronMultilingualModels;

class StreamingNemotronMultilingualAsrManager {
public:
    using PartialCallback = std::function<void(const std::string&)>;

    // Audio waiting to be decoded is bounded: more throws
    // ASRError::processingFailed and buffers nothing.
    static constexpr std::size_t maximumPendingSamples = PendingAudio::maximumSamples;
    // Consumed samples are dropped once this many chunks have accumulated.
    static constexpr std::int64_t compactionChunks = 16;

    // Loads nothing. Without a configuration models run on CPU and Neural
    // Engine with low-precision accumulation allowed (recorded only here).
    // The silence gate's settings are read from the environment unless given;
    // so are the speculative and prefetch switches, for every chunk, and the
    // blank-span rescue's settings, once.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<mlrt::ModelConfiguration> configuration = std::nullopt,
        std::optional<NemotronSilenceGateSettings> silenceGate = std::nullopt,
        std::optional<NemotronChunkSwitches> switches = std::nullopt,
        std::optional<NemotronRescueSettings> rescue = std::nullopt);

    // Loads a variant folder (only compiled model folders). A failure leaves
    // the recogniser unloaded, with nothing of an earlier load kept.
    void loadModels(const std::filesystem::path& folder);
    // Takes over a preloaded set: the same models and tokenizer, its own
    // front ends, prediction options and a fresh stream; the prompt returns
    // to the default and a stored vocabulary is matched against the set's
    // tokenizer. Reads no file and runs no prediction.
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    NemotronMultilingualStreamingConfig config() const;
    mlrt::ModelConfiguration mlConfiguration() const;
    std::optional<std::filesystem::path> modelDirectory() const;
    std::shared_ptr<const NemotronMultilingualModels> models() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool on);

    void setPartialCallback(PartialCallback callback);
    // Prompt id for the code (the default for none) and, with the forced
    // prefix on, seeds the decoder with the code's language tag. Never fails.
    void setLanguage(const std::optional<std::string>& language);
    void setForcedPrefix(bool on);
    bool forcedPrefixEnabled() const;
    void setPromptId(std::int32_t id);
    // Installs (or, with nothing, removes) the custom-vocabulary bias; its
    // match state starts afresh with every stream and every finish.
    void setVocabularyBias(std::unique_ptr<NemotronDecodeBias> bias);
    bool hasVocabularyBias() const;
    // Stores the custom vocabulary and rebuilds the bias from it. Never
    // fails: a vocabulary that cannot bias is logged and left off.
    void setCustomVocabulary(std::vector<NemotronBiasTerm> terms);
    // The bias for the stored vocabulary and the loaded tokenizer; when only
    // the arg-max model decodes, decoder_joint is loaded from the variant
    // folder first, since a bias needs logits.
    void rebuildVocabularyBias();
    std::vector<NemotronBiasTerm> vocabularyTerms() const;
    // A bias is set and a logits-producing per-frame model is loaded.
    bool vocabularyBiasPrefersLogits() const;
    // OSSAVIN_BIAS_LOG: on unless absent, empty, "0" or "false" in any case.
    static bool biasLogEnabled(const char* value);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;

    void appendAudio(const platform::PcmBuffer& buffer);
    std::string process(const platform::PcmBuffer& buffer);
    // Buffers the samples and decodes every complete chunk; returns "".
    std::string process(std::span<const float> samples);
    // Decodes every buffered chunk, then the rest padded with zeros to one
    // chunk, and returns the utterance's text.
    std::string finish();
    struct FinishResult {
        std::string text;
        std::vector<TokenTiming> timings;
    };
    FinishResult finishWithTokenTimings();
    std::string getPartialTranscript();
    std::vector<TokenTiming> getTokenTimings() const;
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };
    DecodeStats lastDecodeStats() const;

    // A new stream on the loaded models; settings are kept. Never fails.
    void reset();
    // Fresh encoder caches and decoder state; throws when they cannot be made.
    void resetStates();
    void applyForcedPrefixIfNeeded();
    // Resets and releases every model, option and buffer.
    void cleanup() noexcept;

    // Trimmed, first character upper-cased, and "." (or "。" for Chinese and
    // Japanese) appended unless it already ends in terminal punctuation.
    static std::string tidyTerminalPunctuation(const std::string& text, const std::optional<std::string>& language);

    std::int64_t chunkCount() const;
    // Chunks the silence gate skipped, and the current run of quiet chunks;
    // neither is cleared by a reset.
    std::int64_t vadSkipCount() const;
    std::int64_t vadConsecutiveLowChunks() const;
    std::int64_t processedChunks() const;
    std::size_t pendingSampleCount() const;
    std::optional<NemotronStreamState> streamState() const;
    std::optional<NemotronMultilingualDecodePath> lastDecodePath() const;
    std::optional<NemotronEncoderRoute> lastEncoderRoute() const;
    // Whether the next chunk's encoding is waiting.
    bool hasPrefetchedChunk() const;
    // True when the loaded encoder keeps its caches in a model state.
    bool encoderIsStateful() const;
    // Copies of the stateful encoder's state buffers (none when stateless).
    std::vector<mlrt::MultiArray> encoderStateValues() const;

    // Nanoseconds of monotonic time spent on features, encoder runs and
    // decoding (the prefetch's own time is not counted); never cleared.
    std::uint64_t prepNanos() const;
    std::uint64_t encNanos() const;
    std::uint64_t decNanos() const;
    // Speculative windows scored, skipped all-blank and stopped at a token.
    NemotronSpeculativeCounts speculativeCounts() const;

    // Blank-span rescue: spans of sound that closed without a lexical token,
    // and spans whose re-decode was spliced into the transcript. Cleared by
    // a reset.
    const NemotronRescueSettings& rescueSettings() const noexcept { return rescueSettings_; }
    std::int64_t detectedBlankSpanCount() const;
    std::int64_t blankRescueCount() const;

    static mlrt::ModelConfiguration defaultConfiguration();

private:
    class StreamGuard;
    void requireReadyLocked(bool needTokenizer) const;
    // Decodes the chunk at the buffer offset: a whole one, or when final
    // what is left, zero-padded. False when there is none or the stream
    // changed under it.
    bool decodeNextChunk(bool isFinal);
    void drainCompleteChunks();
    bool rescueActiveLocked() const;
    // Closed spans of the stream `generation` (the one whose chunk or finish
    // closed them): each one without a lexical token is re-decoded from a
    // fresh stream state and its words are spliced in by time. Spans of a
    // stream that was reset meanwhile are left alone: against the new
    // stream's transcript they would look blank and land in it at the old
    // stream's times. Throws a re-decode's error; nothing of a failed
    // re-decode stays.
    void rescueSpans(std::vector<NemotronBlankSpan> spans, std::uint64_t generation);
    void rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame,
                      std::uint64_t generation);
    void advanceOffsetLocked();
    // Fresh caches, decoder state and encoder state; no prefetched chunk.
    void freshStreamStateLocked();
    std::string transcriptLocked();
    // The set with decoder_joint from the variant folder added, or `models`
    // unchanged when there is none or it fails to load (logged).
    std::shared_ptr<const NemotronMultilingualModels> withLogitsStepDecoder(
        std::shared_ptr<const NemotronMultilingualModels> models, const std::optional<std::filesystem::path>& folder,
        const mlrt::ModelConfiguration& configuration) const;

    AppLogger logger_{"NemotronMultilingualStreaming"};
    AudioConverter audioConverter_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool streaming_ = false;
    mlrt::ModelConfiguration mlConfiguration_;
    NemotronMultilingualStreamingConfig config_;
    std::optional<std::filesystem::path> modelDirectory_;
    std::shared_ptr<const NemotronMultilingualModels> models_;
    std::optional<NemotronStreamState> state_;
    std::shared_ptr<mlrt::State> encoderState_;
    std::optional<NemotronMultilingualPrefetch> prefetched_;
    std::optional<NemotronChunkSwitches> switches_;
    std::unique_ptr<NemotronDecodeBias> vocabularyBias_;
    std::vector<NemotronBiasTerm> vocabularyTerms_;
    std::uint64_t generation_ = 0;

    bool appendTerminalPunctuation_ = false;
    std::optional<std::string> currentLanguageCode_;
    std::int32_t currentPromptId_ = 101;
    bool useForcedPrefix_ = false;
    PartialCallback partialCallback_;

    std::vector<float> audioBuffer_;
    std::int64_t audioBufferOffset_ = 0;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::vector<TokenTiming> accumulatedTokenTimings_;
    std::optional<std::string> firstDetectedLanguage_;
    std::int64_t processedChunks_ = 0;
    std::int64_t chunkCount_ = 0;
    std::optional<NemotronMultilingualDecodePath> lastDecodePath_;
    std::optional<NemotronEncoderRoute> lastEncoderRoute_;
    std::uint64_t prepNanos_ = 0;
    std::uint64_t encNanos_ = 0;
    std::uint64_t decNanos_ = 0;
    NemotronSpeculativeCounts speculativeCounts_;
    NemotronSilenceGate silenceGate_;
    NemotronRescueSettings rescueSettings_;
    NemotronBlankSpanTracker spanTracker_;
    std::int64_t rescueFrameCursor_ = 0;
    std::int64_t detectedBlankSpanCount_ = 0;
    std::int64_t blankRescueCount_ = 0;

    DecodeStats lastFinish_;
    std::vector<TokenTiming> lastFinishTokenTimings_;
    // Last, so its thread is joined before anything a job could reach goes.
    NemotronPrefetchWorker prefetchWorker_;
};

}  // namespace ossavin
