// The transcription entry points: samples, buffers and files, one window or
// through the long-audio chunk processor, with progress for long inputs.

#include <cmath>

#include "base/text/character_set.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/asr_manager.h"
#include "ossavin/shared/audio_source_factory.h"
#include "platform/audio/audio_file_reader.h"

namespace ossavin {

void AsrManager::setLongAudioProcessor(LongAudioProcessor processor) {
    std::lock_guard lock(mutex_);
    longAudioProcessor_ = std::move(processor);
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_.ensureSession(); }

// Runs the installed processor over the whole source and returns its result unchanged. Both
// callers, the source overload of transcribe and transcribeWithState, reach the processor through
// here, so a missing one fails the same way for each.
ASRResult AsrManager::runLongAudio(const AudioSampleSource& source, std::int64_t totalSamples,
                                   std::chrono::steady_clock::time_point startTime, std::optional<Language> language) {
    // The processor is copied under the lock and called after it is released. A long job therefore
    // does not block setLongAudioProcessor, and it keeps the processor it started with even if
    // another is installed meanwhile.
    LongAudioProcessor processor;
    {
        std::lock_guard lock(mutex_);
        processor = longAudioProcessor_;
    }
    if (!processor) throw ASRError::processingFailed("Long-audio chunk processing is not available");
    // The callback holds only a weak reference, so a processor that keeps it does not keep the
    // manager alive. Once the manager is gone, or if no shared_ptr ever owned it, reports are
    // silently dropped.
    std::weak_ptr<AsrManager> weak = weak_from_this();
    auto progress = [weak](double value) {
        // Values outside 0 to 1 are clamped before they reach the stream: 1.2 is reported as 1.0
        // and -0.1 as 0.0.
        if (auto manager = weak.lock()) manager->progressEmitter_.report(std::min(std::max(value, 0.0), 1.0));
    };
    return processor(*this, LongAudioJob{source, totalSamples, startTime, progress, language});
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // The comparison is strict, so input of exactly modelWindowSamples still fits one window and
    // opens no progress session. transcribeWithState splits on the same limit; the two tests must
    // stay in step.
    const bool longInput = static_cast<std::int64_t>(samples.size()) > modelWindowSamples;
    if (!longInput) return transcribeWithState(samples, decoderState, language);
    progressEmitter_.ensureSession();
    try {
        ASRResult result = transcribeWithState(samples, decoderState, language);
        progressEmitter_.finishSession();
        return result;
    } catch (...) {
        // The session is ended with the same exception the caller gets, so a listener on the
        // stream is not left waiting when the transcription fails.
        progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

ASRResult AsrManager::transcribe(const platform::PcmBuffer& buffer, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    return transcribe(audioConverter_.resampleBuffer(buffer), decoderState, language);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 std::optional<Language> language) {
    // With streaming enabled, the length is estimated from the file's header data first, so a
    // large file need not be resampled into memory as a whole. The inner scope closes this reader
    // before the file is opened again below.
    if (config_.streamingEnabled) {
        std::int64_t estimate;
        {
            platform::AudioFileReader reader(file);
            // Converts the file's frames to the target rate, rounding up. For example, 480000
            // frames at 48000 Hz with a configured rate of 16000 give 160000 samples.
            estimate = static_cast<std::int64_t>(
                std::ceil(static_cast<double>(reader.length()) * static_cast<double>(config_.sampleRate) /
                          reader.processingFormat().sampleRate));
        }
        // An estimate equal to the threshold still takes the in-memory path.
        if (config_.streamingThreshold < estimate) return transcribeDiskBacked(file, decoderState, language);
    }
    return transcribe(audioConverter_.resampleAudioFile(file), decoderState, language);
}

// The caller's decoder state is not used here: the source overload takes none, so the state is
// left as it was passed in.
ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& /*decoderState*/,
                                           std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    AudioSourceFactory factory;
    DiskBackedSourceResult made = factory.makeDiskBackedSource(file, static_cast<int>(config_.sampleRate));
    try {
        ASRResult result = transcribe(made.source, language);
        // The source must outlive the transcription that reads from it, so cleanup comes after the
        // result, and again in the catch block for the failing path.
        made.source.cleanup();
        return result;
    } catch (...) {
        made.source.cleanup();
        throw;
    }
}

ASRResult AsrManager::transcribe(const AudioSampleSource& source, std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t n = source.sampleCount();
    // The minimum is 0.3 seconds: at 16000 Hz, 4800 samples pass and 4799 are rejected. This
    // happens before a session is opened, so too short a source reports no progress.
    if (n < static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * 0.3))
        throw ASRError::invalidAudioData();
    const bool longInput = n > modelWindowSamples;
    if (longInput) progressEmitter_.ensureSession();
    try {
        // Sources of every length go through the processor, so even a short one needs it
        // installed. Only the progress session depends on the length.
        ASRResult result = runLongAudio(source, n, start, language);
        if (longInput) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        if (longInput) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

std::shared_ptr<std::vector<float>> AsrManager::reusableWindow() {
    std::lock_guard lock(windowMutex_);
    // Only this manager refers to the spare, and only under this lock can a
    // new reference be made: a count of one means nobody else is using it.
    // While a transcription holds it, another one gets a buffer of its own.
    if (!spareWindow_ || spareWindow_.use_count() > 1) {
        spareWindow_ = std::make_shared<std::vector<float>>();
        spareWindow_->reserve(static_cast<std::size_t>(modelWindowSamples));
    }
    return spareWindow_;
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          std::optional<Language> language) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count < static_cast<std::int64_t>(static_cast<double>(config_.sampleRate) * 0.3))
        throw ASRError::invalidAudioData();
    const auto start = std::chrono::steady_clock::now();

    if (count > modelWindowSamples) {
        ArrayAudioSampleSource source(samples);
        return runLongAudio(source, count, start, language);
    }

    // One buffer of the model's window from the start: aligning, padding and
    // handing it to the models reallocates and copies nothing more (each
    // fresh page of a copy costs a fault, on the path a dictation waits on).
    const std::shared_ptr<std::vector<float>> window = reusableWindow();
    window->assign(samples.begin(), samples.end());
    // Moving the samples out leaves *window unspecified, so the aligned buffer must be moved back
    // before the padding below. decodeLength is kept apart because the padding hides where the
    // audio ends.
    auto [padded, decodeLength] = frameAlignedAudio(std::move(*window), true);
    *window = std::move(padded);
    if (static_cast<std::int64_t>(window->size()) < modelWindowSamples)
        window->resize(static_cast<std::size_t>(modelWindowSamples), 0.0f);

    // Inference may change decoderState, so the copy has to be taken beforehand. It is made only
    // for v3 and only when shouldRecoverEmptyDecode asks for it, sparing other calls the copy.
    std::optional<TdtDecoderState> snapshotState;
    if (modelVersion() == AsrModelVersion::v3 && shouldRecoverEmptyDecode(*window, decodeLength))
        snapshotState = decoderState.copy();

    InferenceArguments arguments;
    arguments.originalLength = decodeLength;
    arguments.isLastChunk = true;
    arguments.language = language;
    InferenceResult result = runInference(window, {}, decoderState, arguments);
    // Recovery needs a decode with neither tokens nor suppressed tokens, plus a snapshot.
    // Suppressed tokens show that the decoder did produce something, so that result stands.
    if (result.hypothesis.ySequence.empty() && result.hypothesis.suppressedTokens.empty() && snapshotState)
        recoverEmptyDecode(window, decodeLength, *snapshotState, decoderState, arguments, result);

    const TdtHypothesis& h = result.hypothesis;
    ASRResult out;
    out.text = convertTokensToText(h.ySequence);
    out.tokenTimings = createTokenTimings(h.ySequence, h.timestamps, h.tokenConfidences, h.tokenDurations);
    // Text of nothing but whitespace counts as empty for the confidence, even when tokens were
    // decoded.
    const bool isEmpty = base::text::trimmed(out.text).empty();
    out.confidence = calculateConfidence(static_cast<std::int64_t>(h.ySequence.size()), isEmpty, h.tokenConfidences);
    // Uses the caller's sample count, not the padded window: 80000 samples at 16000 Hz give 5
    // seconds.
    out.duration = static_cast<double>(count) / static_cast<double>(config_.sampleRate);
    out.processingTime = secondsElapsedSince(start);
    return out;
}

}  // namespace ossavin
