/*
 * Turns queued audio buffers into text by decoding overlapping windows on one background task.
 * Models must be loaded before startStreaming() launches that task; streamAudio() then feeds a
 * bounded queue, and the task resamples each buffer, cuts windows from the collected samples,
 * decodes them and publishes updates. finish() closes the queue, waits for the tail and returns
 * the text. Transcripts, token history and buffer positions are shared under mutex_, which is
 * released during decoding; a generation counter lets results that a reset has overtaken be
 * discarded.
 */
#include "ossavin/sliding_window/sliding_window_asr_manager.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/concurrency/cancellation.h"
#include "base/format/number_description.h"
#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "fmt/format.h"
#include "ossavin/asr/parakeet/asr_error.h"

namespace ossavin {

namespace {

// At 16 kHz, 1280 samples last 80 ms; dividing a sample position by this gives a frame index.
constexpr std::int64_t kFrameSamples = 1280;
constexpr double kSampleRate = 16000.0;

// The views point into `text`, which must outlive them. Splitting is on the space character alone
// and runs of spaces give no empty words: "a  b" yields "a" and "b".
std::vector<std::string_view> spaceSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Cuts `candidate` from the end of `transcript` when it is the whole text
// or its last space-separated part.
bool cutTrailing(std::string& transcript, const std::string& candidate) {
    // The whole-text case comes first because a lone word has no space before it for the suffix
    // test to find.
    if (transcript == candidate) {
        transcript.clear();
        return true;
    }
    // The leading space in the suffix stops a cut inside a longer word: "at" does not match the
    // end of "the cat", while "cat" leaves "the".
    if (endsWith(transcript, " " + candidate)) {
        transcript.resize(transcript.size() - candidate.size() - 1);
        return true;
    }
    return false;
}

}  // namespace

namespace sliding_window {

std::vector<int> applyGlobalFrameOffset(std::vector<int> timestamps, std::int64_t windowStartSample) {
    // The division truncates: a window starting at sample 144000 gives 112.5 and so an offset of
    // 112, which turns local frame 5 into 117. processWindow() computes its frame offset the same
    // way, and the two must agree.
    const auto offset = static_cast<int>(windowStartSample / kFrameSamples);
    if (timestamps.empty() || offset == 0) return timestamps;
    for (int& t : timestamps) t += offset;
    return timestamps;
}

// The space goes in just when both sides hold text, so an empty window leaves no stray separator
// behind.
std::string appendingVolatile(const std::string& current, const std::string& addition) {
    if (current.empty()) return addition;
    if (addition.empty()) return current;
    return current + " " + addition;
}

// Finds how the last recognised word appears after vocabulary replacement, so that
// retractDroppedTokens() can cut it later although its spelling changed. With the raw text "we use
// kubernets." and a replacement of "kubernets" by "Kubernetes", the result is "Kubernetes". There
// is none when the raw text has no word, or when the fallback finds none in the final text.
std::optional<std::string> renderedLastWord(const std::string& rawText, const std::string& finalText,
                                            const std::vector<RescoringResult>& replacements) {
    const auto rawWords = spaceSeparatedWords(rawText);
    if (rawWords.empty()) return std::nullopt;
    static const base::text::CharacterSet trimSet =
        base::text::CharacterSet::punctuationCharacters().united(base::text::CharacterSet::whitespacesAndNewlines());
    auto normalised = [](std::string_view word) { return base::text::lowercased(base::text::trimmed(word, trimSet)); };
    const std::string last = normalised(rawWords.back());
    // Searched from the end so that the latest replacement wins when the same word was replaced
    // more than once.
    for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
        if (!it->shouldReplace) continue;
        if (normalised(it->originalWord) != last) continue;
        if (it->replacementWord && !it->replacementWord->empty()) return *it->replacementWord;
        // A matching replacement without a word ends the search, and the last word of the final
        // text is used instead.
        break;
    }
    const auto finalWords = spaceSeparatedWords(finalText);
    if (finalWords.empty()) return std::nullopt;
    return std::string(finalWords.back());
}

}  // namespace sliding_window

// The object has to live in a shared_ptr because transcriptionUpdates() takes a weak reference to
// it.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrManager::create(SlidingWindowAsrConfig config, Limits limits) {
    return std::shared_ptr<SlidingWindowAsrManager>(new SlidingWindowAsrManager(std::move(config), limits));
}

// The input limit is kept in microseconds, the unit of inputWeight(): 30.5 s becomes 30500000. A
// limit that is zero, negative or not finite becomes 0, so a buffer that holds any frames is then
// refused; infinity does not mean unlimited.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config, Limits limits)
    : config_(std::move(config)),
      maxPendingInput_(std::isfinite(limits.maxPendingInputSeconds) && limits.maxPendingInputSeconds > 0
                           ? static_cast<std::int64_t>(limits.maxPendingInputSeconds * 1e6)
                           : 0) {
    using base::format::description;
    logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + description(config_.chunkSeconds) +
                 "s left=" + description(config_.leftContextSeconds) +
                 "s right=" + description(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    // The recognition task works on this object: stop it before any member goes.
    std::shared_ptr<base::Task<void>> task;
    {
        // The handle is copied out and the lock released before waiting, since the task takes
        // mutex_ itself and would otherwise never get to its end.
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    input_.cancel();
    if (task) {
        task->cancel();
        // An exception leaving a destructor would terminate the program, so whatever the wait
        // throws is swallowed.
        try {
            task->wait();
        } catch (...) {}
    }
}

std::string SlidingWindowAsrManager::volatileTranscript() const {
    // The text is copied under the lock because the task may be rewriting it. Two separate calls
    // for the volatile and the confirmed text can fall on either side of a window, so the pair
    // need not match.
    std::lock_guard lock(mutex_);
    return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

// An atomic counter, read without the lock. Neither startStreaming() nor reset() clears it, so it
// covers the object's whole life.
std::int64_t SlidingWindowAsrManager::droppedInputBuffers() const { return droppedInputBuffers_.load(); }

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          CtcModels ctcModels, std::optional<RescorerConfig> config) {
    // The session is built before the lock is taken, so the recognition task is not held up by it.
    // A window already being rescored keeps the session it picked up; later windows use the new
    // one.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, std::move(ctcModels), config);
    const std::size_t terms = vocabulary.terms.size();
    {
        std::lock_guard lock(mutex_);
        vocabularyBoosting_ = std::move(session);
    }
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const AsrModels::ProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // The version and precision given here must match those of the load call below, which reads
    // the folder this returns.
    const std::filesystem::path folder =
        AsrModels::download(directory, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, progressHandler);
    loadModels(AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, std::nullopt,
                               progressHandler));
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    // The new manager is fully loaded before it replaces the current one; if loading throws, the
    // previous one stays in use.
    auto manager = AsrManager::create(config_.asrConfig());
    manager->loadModels(models);
    {
        std::lock_guard lock(mutex_);
        asrManager_ = std::move(manager);
    }
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// The state depends on the model version: 1 is passed for tdtCtc110m and 2 for the others. It must
// therefore be made from the manager that will decode with it.
TdtDecoderState SlidingWindowAsrManager::freshDecoderState(const AsrManager& manager) const {
    const auto version = manager.modelVersion();
    return TdtDecoderState::make(version == AsrModelVersion::tdtCtc110m ? 1 : 2);
}

// Throws when the configuration is unusable, when no models are loaded or when a task is still
// running. Per-stream decoder state and token history start afresh, while the transcripts, the
// buffered samples and the window position are left alone; reset() clears those.
void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    config_.validate();
    std::unique_lock lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    // One input stream per recogniser: a second task would take buffers
    // away from the first and both would decode the same window positions.
    if (recognizerTask_ && !recognizerTask_->isDone()) throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    logger_.info(std::string("Starting sliding-window ASR engine for source: ") + audioSourceName(source) + "...");
    audioSource_ = source;
    decoderState_ = freshDecoderState(*asrManager_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    lastWindowRenderedLastWord_.reset();
    failedWindowCount_ = 0;
    lastWindowError_ = nullptr;
    startTime_ = std::chrono::system_clock::now();
    // Results still tied to an earlier generation fail their check in processWindow() and are
    // dropped.
    ++generation_;
    // Detached: the task lives as long as the stream, not as long as the
    // caller's own task.
    recognizerTask_ = std::make_shared<base::Task<void>>(base::Task<void>::detached([this] { runRecognition(); }));
    lock.unlock();
    logger_.info("Sliding-window ASR engine started successfully");
}

// Length of a buffer in microseconds, rounded up so that a non-empty buffer weighs at least 1:
// 1024 frames at 48 kHz give 21334. A missing rate counts as 16 kHz. streamAudio() adds this value
// and runRecognition() subtracts it, so both must get the same result for the same buffer.
std::int64_t SlidingWindowAsrManager::inputWeight(const platform::PcmBuffer& buffer) const {
    const double rate = buffer.format().sampleRate > 0 ? buffer.format().sampleRate : kSampleRate;
    return static_cast<std::int64_t>(std::ceil(static_cast<double>(buffer.frameLength()) * 1e6 / rate));
}

// Reserves room before queueing, so several producers together cannot pass the limit and the
// consumer cannot subtract a weight that was not yet added. With a limit of 30 s and 29.99 s
// pending, a buffer of 0.02 s is dropped and counted. False is also returned, without counting a
// drop, when the queue does not accept the buffer.
bool SlidingWindowAsrManager::streamAudio(platform::PcmBuffer buffer) {
    const std::int64_t weight = inputWeight(buffer);
    std::int64_t pending = pendingInput_.load();
    do {
        if (pending + weight > maxPendingInput_) {
            droppedInputBuffers_.fetch_add(1);
            // One warning per overflow: the flag stays set through further drops and is cleared by
            // the next accepted buffer.
            if (!overflowReported_.exchange(true))
                logger_.warning(std::string(SlidingWindowAsrError::bufferOverflow().what()) + ": the input holds " +
                                fmt::format("{:.1f}", static_cast<double>(pending) / 1e6) +
                                " s of audio not yet decoded; dropping buffers until it drains");
            return false;
        }
    } while (!pendingInput_.compare_exchange_weak(pending, pending + weight));
    if (!input_.yield(std::move(buffer)).isEnqueued()) {
        // The buffer was not queued, so the task will not subtract its weight; the reservation is
        // given back here.
        pendingInput_.fetch_sub(weight);
        return false;
    }
    overflowReported_.store(false);
    return true;
}

// One stream is served at a time: a second call takes over the updates from the first. Buffering
// is unbounded, so a slow consumer does not hold up decoding but lets updates pile up in memory.
SlidingWindowAsrManager::UpdateStream SlidingWindowAsrManager::transcriptionUpdates() {
    UpdateStream stream(base::BufferingPolicy::unbounded());
    // The replaced handle may be the last one of its stream; it is released
    // after the lock, as its end runs the termination callback below.
    std::optional<UpdateStream> replaced;
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // The id is raised in the same locked step that stores the stream. When the replaced
        // stream then ends, its callback sees a newer id and leaves the new stream in place.
        id = ++updateStreamId_;
        replaced = std::exchange(updateContinuation_, stream);
    }
    replaced.reset();
    // When this stream ends, stop publishing into it, unless another stream
    // has taken its place meanwhile (that one keeps receiving).
    std::weak_ptr<SlidingWindowAsrManager> weak = weak_from_this();
    // A weak reference is captured because the manager stores the stream; a strong one would make
    // the two keep each other alive.
    stream.setOnTermination([weak, id](base::ChannelTermination) {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            if (self->updateStreamId_ == id) self->updateContinuation_.reset();
        }
    });
    return stream;
}

// Body of the background task and the sole consumer of the queue. It runs until the input ends,
// then decodes the tail, unless the task was cancelled.
void SlidingWindowAsrManager::runRecognition() {
    try {
        logger_.info("Recognition task started, waiting for audio...");
        while (true) {
            std::optional<platform::PcmBuffer> buffer = input_.next();
            if (!buffer) break;
            // Room is freed as soon as the buffer leaves the queue, so the limit covers waiting
            // audio and not the audio being decoded.
            pendingInput_.fetch_sub(inputWeight(*buffer));
            std::vector<float> samples;
            try {
                samples = audioConverter_.resampleBuffer(*buffer);
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                if (base::isCancellation(error) || base::isCancelled()) return;
                const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
                logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
                attemptErrorRecovery(std::make_exception_ptr(wrapped));
                // A buffer that cannot be converted is left out and the stream goes on; its audio
                // adds no samples, so later positions close up over the gap.
                continue;
            }
            appendSamplesAndProcess(std::move(samples));
        }
        // Stopped by cancel(): no tail, nothing more to publish.
        if (base::isCancelled()) return;
        flushRemaining();
        logger_.info("Recognition task completed");
    } catch (...) {
        // The task never fails; a fault of the bookkeeping ends the stream.
        logger_.error("Recognition task ended by an unexpected error: " + base::describe(std::current_exception()));
    }
}

// Drops samples no later window can need; the caller holds mutex_. One chunk more than the left
// context is kept because the last window may reach back that far from its end. With the default
// sizes and a next centre at 352000, everything before sample 144000 goes.
void SlidingWindowAsrManager::discardBefore(std::int64_t nextCentre) {
    const std::int64_t keepFrom =
        std::max<std::int64_t>(0, nextCentre - config_.leftContextSamples() - config_.chunkSamples());
    const std::int64_t k = keepFrom - bufferStartIndex_;
    if (k > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= k) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + k);
        bufferStartIndex_ += k;
    }
}

// Cuts the next window and moves the position on, or returns none when there is not enough audio.
// A regular window waits for its right context: with the defaults the first needs 208000 samples
// and covers 0 to 208000, and the second covers 144000 to 384000. The generation is read under the
// same lock, so the caller can tell whether a reset came after the cut.
std::optional<SlidingWindowAsrManager::Window> SlidingWindowAsrManager::takeWindow(bool tail,
                                                                                   std::uint64_t& generation) {
    const std::int64_t C = config_.chunkSamples(), L = config_.leftContextSamples(), R = config_.rightContextSamples();
    std::lock_guard lock(mutex_);
    const std::int64_t c = nextWindowCenterStart_;
    const std::int64_t E = receivedSamples();
    Window window;
    std::int64_t end = 0, advance = C;
    if (!tail) {
        if (E < c + C + R) return std::nullopt;
        window.startSample = std::max<std::int64_t>(0, c - L);
        end = c + C + R;
    } else {
        if (c >= E) return std::nullopt;
        // Up to a chunk plus right context can remain at the end. With 190000 samples left, one
        // tail window advances 176000 and the last one 14000.
        advance = std::min(E - c, C);
        end = c + advance;
        window.startSample = std::max<std::int64_t>(0, c - L);
        // With the defaults, 400000 samples received and the centre at 352000, the last window
        // advances 48000. Its start moves back from 320000 to 192000, giving the model 208000
        // samples instead of 80000.
        window.isLastChunk = end >= E;
        // The last window holds up to a full chunk plus left context ending
        // at the last sample.
        if (window.isLastChunk)
            window.startSample = std::min(window.startSample, std::max<std::int64_t>(0, end - C - L));
    }
    // Positions count from the start of the stream, so the number of samples already discarded is
    // subtracted to index the buffer.
    const auto from = static_cast<std::size_t>(window.startSample - bufferStartIndex_);
    const auto to = static_cast<std::size_t>(end - bufferStartIndex_);
    window.samples.assign(sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(from),
                          sampleBuffer_.begin() + static_cast<std::ptrdiff_t>(to));
    // The position moves before decoding, so a window that fails is not tried again.
    nextWindowCenterStart_ = c + advance;
    discardBefore(nextWindowCenterStart_);
    generation = generation_;
    return window;
}

void SlidingWindowAsrManager::appendSamplesAndProcess(std::vector<float> samples) {
    {
        std::lock_guard lock(mutex_);
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    }
    std::uint64_t generation = 0;
    // One buffer may complete several windows or none, so windows are taken until the next would
    // lack right context. The lock is free between them.
    while (auto window = takeWindow(false, generation)) {
        if (base::isCancelled()) return;
        processWindow(*window, generation);
    }
}

void SlidingWindowAsrManager::flushRemaining() {
    std::uint64_t generation = 0;
    // Ends by itself: the last chunk puts the centre at the end of the audio, where takeWindow()
    // returns none.
    while (auto window = takeWindow(true, generation)) {
        if (base::isCancelled()) return;
        processWindow(*window, generation);
    }
}

// Removes tokens of earlier windows that the newest decode has withdrawn, first from the history
// and then from the text; the caller holds mutex_. A count of zero or less, or one that would take
// the whole history, is ignored. If " fox" is withdrawn, "the quick fox" becomes "the quick".
void SlidingWindowAsrManager::retractDroppedTokens(std::int64_t dropped, const AsrManager& manager) {
    const auto count = static_cast<std::int64_t>(accumulatedTokens_.size());
    if (dropped <= 0 || dropped >= count) return;
    std::vector<int> removed(accumulatedTokens_.end() - dropped, accumulatedTokens_.end());
    accumulatedTokens_.resize(static_cast<std::size_t>(count - dropped));
    const auto stamps = std::min<std::int64_t>(dropped, static_cast<std::int64_t>(accumulatedTokenTimestamps_.size()));
    accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - static_cast<std::size_t>(stamps));
    const std::string text = manager.convertTokensToText(removed);
    if (text.empty()) return;
    std::vector<std::string> candidates{text};
    // Vocabulary replacement may have changed the spelling, so the word as it was shown is tried
    // after the decoded text.
    if (lastWindowRenderedLastWord_) candidates.push_back(*lastWindowRenderedLastWord_);
    for (const std::string& candidate : candidates) {
        // The newest text is in the volatile part, so that is tried first. One cut at most is
        // made; when nothing matches, the transcripts stay as they are while the token history is
        // already shorter.
        if (cutTrailing(volatileTranscript_, candidate) || cutTrailing(confirmedTranscript_, candidate)) return;
    }
}

// Decodes one window and merges the result in three locked steps: snapshot the state, commit the
// decoder state and tokens, commit the text. Decoding and rescoring run between them without the
// lock, so readers and reset() need not wait; each commit therefore compares the generation again
// and gives up when it has changed.
void SlidingWindowAsrManager::processWindow(const Window& window, std::uint64_t generation) {
    const auto windowStart = std::chrono::steady_clock::now();
    std::shared_ptr<AsrManager> manager;
    std::optional<TdtDecoderState> state;
    std::vector<int> previousTokens, previousTimestamps;
    {
        std::lock_guard lock(mutex_);
        if (!decoderState_) {
            logger_.error("Decoder state not initialized");
            return;
        }
        if (!asrManager_) return;
        manager = asrManager_;
        // Decoding works on a copy, so a failed or overtaken window leaves the stored state
        // untouched.
        state = decoderState_->copy();
        previousTokens = accumulatedTokens_;
        previousTimestamps = accumulatedTokenTimestamps_;
    }
    const auto frameOffset = static_cast<int>(window.startSample / kFrameSamples);
    AsrManager::ChunkResult decoded;
    try {
        decoded = manager->transcribeChunk(window.samples, *state, previousTokens, previousTimestamps, frameOffset,
                                           window.isLastChunk, config_.language);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Cancellation is not a failure: it is neither counted nor followed by recovery.
        if (base::isCancellation(error) || base::isCancelled()) return;
        const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
        std::int64_t failures = 0;
        {
            std::lock_guard lock(mutex_);
            if (generation != generation_) return;
            failures = ++failedWindowCount_;
            // Kept for finish(), which rethrows it when no window at all was decoded.
            lastWindowError_ = std::make_exception_ptr(wrapped);
        }
        logger_.error("Model processing error (window failure #" + std::to_string(failures) + "): " + wrapped.what());
        attemptErrorRecovery(std::make_exception_ptr(wrapped));
        return;
    }

    const std::vector<int> globalTimestamps =
        sliding_window::applyGlobalFrameOffset(decoded.timestamps, window.startSample);
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // a reset came while the window was decoded
        decoderState_ = std::move(state);
        // Withdrawn tokens must go before this window's own are appended below, because they are
        // counted from the end of the history.
        retractDroppedTokens(decoded.droppedPreviousTokens, *manager);
    }
    const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();

    const std::string rawText = manager->convertTokensToText(decoded.tokens);
    const std::vector<TokenTiming> timings =
        manager->createTokenTimings(decoded.tokens, globalTimestamps, decoded.confidences, {});
    const bool isEmpty = base::text::trimmed(rawText).empty();
    const float confidence =
        manager->calculateConfidence(static_cast<std::int64_t>(decoded.tokens.size()), isEmpty, decoded.confidences);

    bool shouldConfirm = false;
    std::shared_ptr<const VocabularyBoostingSession> boosting;
    std::int64_t chunkNumber = 0;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
        const std::size_t n = decoded.tokens.size();
        // A token without a timestamp gets -1, so both history lists grow by the same number of
        // entries.
        for (std::size_t i = 0; i < n; ++i)
            accumulatedTokenTimestamps_.push_back(i < globalTimestamps.size() ? globalTimestamps[i] : -1);
        int largest = 0;
        for (int t : globalTimestamps) largest = std::max(largest, t);
        // Windows overlap, so a window's largest frame may lie below the one already recorded; the
        // maximum keeps the value from going back.
        lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, largest);
        ++segmentIndex_;
        chunkNumber = ++processedChunks_;
        // Both conditions must hold. The time is the audio received since the start, not this
        // window's length: with the defaults, 13 s received and a confidence of 0.9 confirm, while
        // 0.8 does not.
        shouldConfirm = static_cast<double>(receivedSamples()) / kSampleRate >= config_.minContextForConfirmation &&
                        static_cast<double>(confidence) >= config_.confirmationThreshold;
        boosting = vocabularyBoosting_;
    }
    logger_.debug("Chunk " + std::to_string(chunkNumber) + ": '" + rawText +
                  "', time: " + fmt::format("{:.3f}", processingTime) + "s)");

    std::string finalText = rawText;
    std::optional<std::vector<std::string>> detected, applied;
    std::vector<RescoringResult> appliedReplacements;
    if (boosting) {
        // The session works on the window's own audio, so timings are made
        // relative to the window's first sample.
        const double windowStartSeconds = static_cast<double>(window.startSample) / kSampleRate;
        std::vector<TokenTiming> local;
        for (TokenTiming t : timings) {
            // A token that starts before the window would get a negative time, so it is not
            // offered for rescoring; the published timings still contain it.
            if (t.startTime < windowStartSeconds) continue;
            t.startTime -= windowStartSeconds;
            t.endTime = std::max(0.0, t.endTime - windowStartSeconds);
            local.push_back(std::move(t));
        }
        // Set even if nothing is found: an empty list means boosting ran without a hit, and no
        // list means boosting is off. The applied terms, in contrast, stay unset when no
        // replacement word was used.
        detected.emplace();
        if (auto output = boosting->rescore(rawText, local, window.samples)) {
            finalText = output->text;
            *detected = output->detectedTerms;
            for (const RescoringResult& r : output->replacements)
                if (r.shouldReplace) appliedReplacements.push_back(r);
        }
        std::vector<std::string> words;
        for (const RescoringResult& r : appliedReplacements)
            if (r.replacementWord) words.push_back(*r.replacementWord);
        if (!words.empty()) applied = std::move(words);
    }

    std::optional<UpdateStream> updates;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        updateTranscriptionState(finalText, confidence, shouldConfirm);
        lastWindowRenderedLastWord_ = sliding_window::renderedLastWord(rawText, finalText, appliedReplacements);
        // The handle is copied and used after the lock is released, because the stream's
        // termination callback takes mutex_ too.
        updates = updateContinuation_;
    }
    if (updates) {
        // The text may contain replacements, but the tokens and timings are those of the raw
        // decode.
        updates->yield(SlidingWindowTranscriptionUpdate{finalText, shouldConfirm, confidence,
                                                        std::chrono::system_clock::now(), decoded.tokens, timings,
                                                        detected, applied});
    }
}

// A confirming window promotes the text before it, not its own; the caller holds mutex_. If the
// volatile text is "a b" and "c" confirms, "a b" becomes confirmed and "c" volatile. A weaker "d"
// then makes "c d", which the next confirming window promotes as a whole.
void SlidingWindowAsrManager::updateTranscriptionState(const std::string& text, float confidence, bool shouldConfirm) {
    const double received = static_cast<double>(receivedSamples()) / kSampleRate;
    const std::string confidenceText = base::format::description(confidence);
    if (shouldConfirm) {
        if (!volatileTranscript_.empty())
            confirmedTranscript_ = sliding_window::appendingVolatile(confirmedTranscript_, volatileTranscript_);
        volatileTranscript_ = text;
        logger_.debug("CONFIRMED (" + confidenceText + ", " + fmt::format("{:.1f}", received) +
                      "s context): promoted to confirmed; new volatile '" + text + "'");
    } else {
        volatileTranscript_ = sliding_window::appendingVolatile(volatileTranscript_, text);
        const std::string reason = received < config_.minContextForConfirmation
                                       ? "insufficient context (" + fmt::format("{:.1f}", received) + "s)"
                                       : std::string("low confidence");
        logger_.debug("VOLATILE (" + confidenceText + "): " + reason + " - updated volatile '" + text + "'");
    }
}

// Rethrows the error to choose by its type, so the pointer must not be null. Model failures and
// foreign exceptions get a fresh decoder state; the other kinds are just logged. Call it without
// holding mutex_, which the reset locks.
void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + base::describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& e) {
        using K = SlidingWindowAsrError::Kind;
        switch (e.kind()) {
            case K::streamAlreadyExists: logger_.error("Stream already exists - cannot recover automatically"); break;
            case K::audioBufferProcessingFailed: logger_.info("Recovering from audio buffer error"); break;
            case K::audioConversionFailed: logger_.info("Recovering from audio conversion error"); break;
            case K::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case K::invalidConfiguration: logger_.error("Configuration error cannot be recovered automatically"); break;
            case K::modelsNotLoaded: logger_.error("Models not loaded - cannot recover automatically"); break;
            case K::bufferOverflow: logger_.info("Buffer overflow handled automatically"); break;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

// Replaces the decoder state alone. Text, token history and window position stay, so the stream
// goes on with the next window.
void SlidingWindowAsrManager::resetDecoderForRecovery() {
    {
        std::lock_guard lock(mutex_);
        if (!asrManager_) return;
        decoderState_ = freshDecoderState(*asrManager_);
    }
    logger_.info("Successfully reset decoder state during error recovery");
}

// Ends the input, lets the task decode what is queued and returns the transcript. It blocks until
// the task is done, and the wait happens outside the lock the task needs.
std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    input_.finish();
    std::shared_ptr<base::Task<void>> task;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
    }
    if (task) task->wait();  // the tail is decoded before the task ends; it never fails

    // No window is published after this point: end the update stream so its
    // consumer stops waiting.
    std::optional<UpdateStream> updates;
    std::exception_ptr failure;
    std::int64_t failed = 0;
    bool renderHistory = false;
    std::shared_ptr<AsrManager> manager;
    std::vector<int> history;
    std::string joined;
    {
        std::lock_guard lock(mutex_);
        updates = updateContinuation_;
        failed = failedWindowCount_;
        // Fails when errors are all there is. If one window of three failed, the text of the
        // others is returned with a warning in the log.
        if (processedChunks_ == 0 && lastWindowError_) failure = lastWindowError_;
        manager = asrManager_;
        // Without boosting, the text is rendered from the whole token history in one conversion.
        // With boosting, the joined transcripts are used, because the replacements exist there and
        // not in the tokens.
        renderHistory = !vocabularyBoosting_ && !accumulatedTokens_.empty() && manager;
        history = accumulatedTokens_;
        joined = sliding_window::appendingVolatile(confirmedTranscript_, volatileTranscript_);
    }
    // Comes before the rethrow below, so a consumer of the updates is released in the failure case
    // too.
    if (updates) updates->finish();
    if (failure) {
        logger_.error("All " + std::to_string(failed) +
                      " window(s) failed to process; throwing last error instead of returning an empty transcript");
        std::rethrow_exception(failure);
    }
    if (failed > 0)
        logger_.warning(std::to_string(failed) +
                        " window(s) failed during streaming; transcript may be missing segments");
    if (const auto dropped = droppedInputBuffers_.load(); dropped > 0)
        logger_.warning(std::to_string(dropped) +
                        " audio buffer(s) were dropped because the input was full; transcript may be missing audio");
    const std::string text = renderHistory ? manager->convertTokensToText(history) : joined;
    logger_.info("Final transcription: " + std::to_string(base::text::graphemeCount(text)) + " characters");
    return text;
}

// Starts the transcript over without stopping the task: audio still queued is decoded from
// position zero. Loaded models and the vocabulary session stay.
void SlidingWindowAsrManager::reset() {
    AudioSource source;
    {
        std::lock_guard lock(mutex_);
        volatileTranscript_.clear();
        confirmedTranscript_.clear();
        processedChunks_ = 0;
        failedWindowCount_ = 0;
        lastWindowError_ = nullptr;
        startTime_ = std::chrono::system_clock::now();
        sampleBuffer_.clear();
        // Both positions count from the start of the stream, so they must go back to zero together
        // with the samples.
        bufferStartIndex_ = 0;
        nextWindowCenterStart_ = 0;
        if (asrManager_) decoderState_ = freshDecoderState(*asrManager_);
        segmentIndex_ = 0;
        lastProcessedFrame_ = 0;
        accumulatedTokens_.clear();
        accumulatedTokenTimestamps_.clear();
        lastWindowRenderedLastWord_.reset();
        // A window being decoded right now belongs to the old stream; the new number makes
        // processWindow() discard it.
        ++generation_;
        source = audioSource_;
    }
    logger_.info(std::string("SlidingWindowAsrManager reset for source: ") + audioSourceName(source));
}

// Asks the task to stop and does not wait for it; queued audio and the tail are given up. The
// update stream is ended outside the lock because its termination callback locks mutex_.
void SlidingWindowAsrManager::cancel() {
    input_.finish();
    std::shared_ptr<base::Task<void>> task;
    std::optional<UpdateStream> updates;
    {
        std::lock_guard lock(mutex_);
        task = recognizerTask_;
        updates = updateContinuation_;
    }
    if (task) task->cancel();
    if (updates) updates->finish();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// After this, startStreaming() refuses to run until models are loaded again, and a window that
// reaches processWindow() returns at once.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<AsrManager> manager;
    {
        std::lock_guard lock(mutex_);
        manager = std::move(asrManager_);
        asrManager_.reset();
    }
    if (manager) manager->cleanup();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

}  // namespace ossavin
