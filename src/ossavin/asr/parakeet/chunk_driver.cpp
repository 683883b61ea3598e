// Runs the chunks of one long recording on a pool of workers and assembles
// the merged result. The driving thread reads each chunk just before handing
// it out, so at most pool-size chunks are held in memory at once. Every chunk
// is decoded under the caller's stop token: once it is asked to stop, no
// further chunk starts and the running ones see it inside their decoding.

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "base/concurrency/cancellation.h"
#include "ossavin/asr/parakeet/asr_error.h"
#include "ossavin/asr/parakeet/chunk_processor.h"

namespace ossavin {

namespace {

// `decode` run under `token` on whichever thread calls it, refusing to start
// once the token has been asked to stop.
ChunkDecoder underStopToken(const ChunkDecoder& decode, std::stop_token token) {
    // The decoder is held by reference and must outlive the returned function, while the token is
    // copied in so that worker threads can use it.
    return [&decode, token = std::move(token)](std::size_t worker, const ChunkRequest& request) {
        const base::StopTokenScope scope(token);
        // Throwing here ends a chunk that was handed out but not yet begun. The scheduler records
        // it like any other failure.
        base::checkCancellation();
        return decode(worker, request);
    };
}

// Without an override this is false for v3 and true for the other versions, and also true when no
// version is known. It therefore differs from ASRConfig::melChunkContext(), which ignores the
// version.
bool melContextFor(const ASRConfig& config, std::optional<AsrModelVersion> version) {
    if (config.melChunkContextOverride) return *config.melChunkContextOverride;
    return version != AsrModelVersion::v3;
}

// Hands chunks to free workers and collects their token lists; the first
// failure stops further scheduling.
class ChunkScheduler {
public:
    // Workers are plain numbers from 0 to poolSize - 1. At least one is needed, since with none
    // waitForWorker would block until a failure that cannot come.
    ChunkScheduler(std::size_t poolSize, const ChunkDecoder& decode) : decode_(decode) {
        for (std::size_t w = 0; w < poolSize; ++w) free_.push_back(w);
    }
    // Also covers an exception in the driving loop, such as a failed read: destroying a joinable
    // std::thread would terminate the program, and the threads still use this object's members.
    ~ChunkScheduler() { joinAll(); }

    // Blocks until a worker is free; false once a chunk has failed.
    bool waitForWorker() {
        std::unique_lock lock(mutex_);
        // A failure wakes the wait as well, so the driver need not wait for a free worker to learn
        // of it.
        changed_.wait(lock, [&] { return !free_.empty() || error_; });
        return !error_;
    }

    // Call only after waitForWorker returned true, and from the same thread. Nobody else takes
    // workers, so the free list can only grow between the two calls and front() is valid.
    void start(ChunkRequest request) {
        std::size_t worker;
        {
            std::lock_guard lock(mutex_);
            worker = free_.front();
            free_.pop_front();
            // Grown under the lock because running chunks store into this vector, and a resize may
            // move its elements. Starting index 2 makes room for three lists.
            results_.resize(std::max(results_.size(), request.index + 1));
        }
        // Each chunk gets its own thread. What is limited is the worker number it borrows, so no
        // two running chunks share one.
        threads_.emplace_back([this, worker, request = std::move(request)] {
            std::vector<DecodedToken> tokens;
            std::exception_ptr failure;
            // An exception that left the thread function would terminate the program, so it is
            // carried back to the driving thread instead.
            try {
                tokens = decode_(worker, request);
            } catch (...) {
                failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                // First means first in time, not lowest chunk index. A failed chunk leaves an
                // empty list in its slot.
                if (failure && !error_) error_ = failure;
                results_[request.index] = std::move(tokens);
                free_.push_back(worker);
            }
            changed_.notify_all();
        });
    }

    // Waits for every started chunk; rethrows the first failure.
    std::vector<std::vector<DecodedToken>> finish() {
        // After the join no other thread touches error_ or results_, so both are read without the
        // lock. The results are moved out, so this can be called once only.
        joinAll();
        if (error_) std::rethrow_exception(error_);
        return std::move(results_);
    }

private:
    void joinAll() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }

    const ChunkDecoder& decode_;
    // Guards free_, results_ and error_ while chunks run. threads_ belongs to the driving thread
    // alone.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::size_t> free_;
    // One slot per chunk index, so the lists come out in time order whatever order the chunks
    // finish in.
    std::vector<std::vector<DecodedToken>> results_;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

}  // namespace

ASRResult ChunkProcessor::process(AsrManager& manager, std::size_t poolSize, const ChunkDecoder& chunkDecoder,
                                  std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler) const {
    // The stop token is taken here, on the caller's thread, and carried into the workers.
    const ChunkDecoder decode = underStopToken(chunkDecoder, base::currentStopToken());
    const ASRConfig& config = manager.config();
    const std::optional<AsrModelVersion> version = manager.modelVersion();
    const bool melContext = melContextFor(config, version);
    // This path replaces the whole run below, and is reached only for v3 decoding without mel
    // context.
    if (config.dualDecodeArbitration && !melContext && version == AsrModelVersion::v3)
        return processWithDualDecodeArbitration(manager, decode, startTime, progressHandler);
    const ChunkLayout layout = chunkLayout(melContext, version);
    const bool silenceAligned = (!melContext && version == AsrModelVersion::v3) || layout.warmupPrefixSamples >= 1;
    const std::vector<ChunkStartDecision> starts =
        silenceAligned
            ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples, layout.warmupPrefixSamples >= 1)
            : regularChunkStarts(layout.strideSamples);
    const bool trimming = version == AsrModelVersion::v3 || version == AsrModelVersion::tdtJa;
    // Only v3 and tdtJa drop trailing silence. For the others the speech is taken to last until
    // the end of the recording.
    const std::int64_t speechEnd = trimming ? speechEndSamples() : totalSamples_;

    ChunkScheduler scheduler(std::max<std::size_t>(poolSize, 1), decode);
    std::size_t i = 0;
    // Both start builders put a start at 0 first, so the list is never empty. A recording of no
    // samples skips the loop and gives a result without tokens.
    ChunkStartDecision current = starts.front();
    while (current.start < totalSamples_) {
        if (base::isCancelled()) break;  // the chunks already started end the run with the cancellation
        const std::int64_t G = current.start;
        // The prefix is earlier audio read again in front of the chunk. It is capped at G so that
        // the read cannot begin before sample 0, and the first chunk has none.
        std::int64_t prefix = (i > 0 && current.useWarmupPrefix) ? std::min(G, layout.warmupPrefixSamples) : 0;
        if (trimming) {
            // The chunk reaching the end gets earlier audio in front so that
            // its window is filled.
            std::int64_t reach = G + std::max(layout.chunkSamples - prefix, frameSamples);
            std::int64_t remaining = std::min(totalSamples_, speechEnd) - G;
            if (reach >= totalSamples_ && G >= 1 && remaining >= 1) {
                // With a chunk of 10 frames and 3.5 frames of speech left, k is 6 frames, which
                // gives a window of 9.5. Rounding down keeps the window within chunkSamples and
                // the prefix a whole number of frames.
                std::int64_t k = ((layout.chunkSamples - remaining) / frameSamples) * frameSamples;
                if (k >= 1) prefix = std::max(prefix, std::min(k, (G / frameSamples) * frameSamples));
            }
        }
        // Computed again because the prefix may just have grown. What the prefix takes is
        // subtracted from the new audio, so both still fit in one chunk length.
        const std::int64_t U = G + std::max(layout.chunkSamples - prefix, frameSamples);
        const std::int64_t end = std::min(U, totalSamples_);
        if (G >= end) break;
        const std::int64_t readEnd = (trimming && U >= totalSamples_) ? std::min(speechEnd, end) : end;
        if (G >= readEnd) break;  // only trailing silence is left
        // Mel context and prefix exclude each other: a chunk with a prefix already has audio in
        // front, and the first chunk has nothing before it.
        const std::int64_t context = (prefix == 0 && i > 0) ? layout.melContextSamples : 0;
        const std::int64_t readStart = G - std::max(prefix, context);

        if (!scheduler.waitForWorker()) break;
        ChunkRequest request;
        request.index = i;
        request.samples = read(readStart, readEnd - readStart);
        request.contextSamples = context;
        // Frames are counted from the first one decoded. With G at frame 100, a prefix of 6 frames
        // gives offset 94, while mel context leaves it at 100 because its frames are passed on
        // separately.
        request.globalFrameOffset = static_cast<int>((prefix >= 1 ? readStart : G) / frameSamples);
        request.isLastChunk = U >= totalSamples_;
        // The prefix audio belongs to the chunk before, so G's frame is passed as the limit for
        // emitting tokens.
        if (prefix >= 1) request.emitTokensAfterGlobalFrame = static_cast<int>(G / frameSamples);
        scheduler.start(std::move(request));
        ++i;

        // Reported when a chunk is handed out, not when it is decoded, and on the driving thread.
        // A window ending at sample 240000 of 480000 reports 0.5.
        if (progressHandler && U < totalSamples_)
            progressHandler(std::clamp(static_cast<double>(end) / static_cast<double>(totalSamples_), 0.0, 1.0));
        if (U >= totalSamples_) break;
        // i already points at the next chunk. Once the list runs out, the chunks go on at a fixed
        // stride without a prefix.
        current = i < starts.size() ? starts[i] : ChunkStartDecision{G + layout.strideSamples, false};
    }
    std::vector<std::vector<DecodedToken>> chunks = scheduler.finish();
    // A stop that came between chunks may leave no failed chunk behind, so this check keeps a
    // partial transcript from being returned.
    base::checkCancellation();

    std::vector<DecodedToken> tokens;
    if (chunks.size() == 1) {
        tokens = enforceMonotonicTimestamps(chunks.front());
    } else if (chunks.size() > 1) {
        const Vocabulary vocabulary = manager.vocabulary();
        const SpliceSafeIds safe = spliceSafeTokenIds(vocabulary);
        const CaseVariantIds canonical = caseVariantCanonicalIds(vocabulary);
        tokens = chunks.front();
        // The merged tokens so far are always the left side, so the chunks have to be taken in
        // time order.
        for (std::size_t k = 1; k < chunks.size(); ++k) tokens = mergeChunks(tokens, chunks[k], safe, canonical);
        tokens = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(tokens)), vocabulary);
        // Repair gets the same decoder under the stop token, and runs only after every worker
        // thread has been joined.
        if (tokens.size() >= 2 && config.seamGapRepair)
            tokens = repairSeamGaps(std::move(tokens), decode, config.seamGapRepairMinGapSeconds,
                                    adaptiveSpeechRmsThreshold(), safe, vocabulary);
    }

    return buildResult(manager, tokens, startTime);
}

ASRResult ChunkProcessor::buildResult(AsrManager& manager, const std::vector<DecodedToken>& tokens,
                                      std::chrono::steady_clock::time_point startTime) const {
    // Taken first, so the time excludes the text conversion and scoring below.
    const double processingTime = secondsElapsedSince(startTime);
    // Four parallel arrays, where one index means one token throughout.
    std::vector<int> ids, timestamps, durations;
    std::vector<float> confidences;
    for (const DecodedToken& t : tokens) {
        ids.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
        durations.push_back(t.duration);
    }
    ASRResult result;
    result.text = manager.convertTokensToText(ids);
    result.tokenTimings = manager.createTokenTimings(ids, timestamps, confidences, durations);
    bool isEmpty = result.text.find_first_not_of(" \t\n\r") == std::string::npos;
    result.confidence = manager.calculateConfidence(static_cast<std::int64_t>(ids.size()), isEmpty, confidences);
    // Covers the whole recording, including any silence that was not decoded: 480000 samples at
    // 16000 per second give 30 s.
    result.duration = static_cast<double>(totalSamples_) / static_cast<double>(manager.config().sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler,
                                  std::optional<Language> language) const {
    // Pool members share the caller's loaded models; each has its own
    // per-run state, and each chunk a fresh decoder state.
    const auto poolSize = static_cast<std::size_t>(std::max<std::int64_t>(manager.parallelChunkConcurrency(), 1));
    std::vector<std::shared_ptr<AsrManager>> clones;
    // Starts at 1 because worker 0 is the caller's own manager.
    for (std::size_t w = 1; w < poolSize; ++w) {
        auto clone = manager.makeWorkerClone();
        if (!clone) {
            // If one clone cannot be made, all are dropped and the chunks run one at a time on the
            // caller's manager.
            clones.clear();
            break;
        }
        clones.push_back(std::move(clone));
    }
    if (!clones.empty()) logger_.debug("ChunkProcessor using worker pool of size " + std::to_string(clones.size() + 1));
    const int layers = manager.decoderLayerCount();

    // Captures locals by reference, which holds because the other process overload joins its
    // threads before it returns. Worker 2 uses clones[1].
    ChunkDecoder decode = [&](std::size_t worker, const ChunkRequest& request) {
        AsrManager& recogniser = worker == 0 || clones.empty() ? manager : *clones[worker - 1];
        TdtDecoderState state = TdtDecoderState::make(layers);
        std::vector<float> samples = request.samples;
        const auto count = static_cast<std::int64_t>(samples.size());
        // The model window has a fixed size, so short chunks are filled with zeros. count keeps
        // the real length.
        if (count < modelWindowSamples) samples.resize(static_cast<std::size_t>(modelWindowSamples), 0.0f);

        AsrManager::InferenceArguments arguments;
        arguments.originalLength = count;
        // A partly filled last frame counts as a whole one, so 2.5 frames of audio give 3. Context
        // audio is left out.
        arguments.actualAudioFrames = static_cast<int>(
            std::ceil(static_cast<double>(count - request.contextSamples) / static_cast<double>(frameSamples)));
        arguments.contextFrameAdjustment = static_cast<int>(request.contextSamples / frameSamples);
        arguments.isLastChunk = request.isLastChunk;
        arguments.globalFrameOffset = request.globalFrameOffset;
        arguments.language = language;
        arguments.emitTokensAfterGlobalFrame = request.emitTokensAfterGlobalFrame;
        // A chunk with a prefix is decoded from its first frame, so the decoder passes through the
        // prefix before reaching the chunk itself.
        if (request.emitTokensAfterGlobalFrame) arguments.initialTimeIndexOverride = 0;
        AsrManager::InferenceResult result =
            recogniser.executeMLInferenceWithTimings(std::move(samples), state, arguments);

        const TdtHypothesis& h = result.hypothesis;
        std::vector<DecodedToken> tokens;
        // A chunk without tokens is a normal outcome and adds nothing, unlike arrays of unequal
        // length, which fail the run.
        if (h.ySequence.empty() || result.encoderSequenceLength == 0) return tokens;
        if (h.timestamps.size() != h.ySequence.size() || h.tokenConfidences.size() != h.ySequence.size())
            throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
        // Durations are optional: unless there is one per token, all of them become 0.
        const bool durations = h.tokenDurations.size() == h.ySequence.size();
        for (std::size_t k = 0; k < h.ySequence.size(); ++k)
            tokens.push_back(
                {h.ySequence[k], h.timestamps[k], h.tokenConfidences[k], durations ? h.tokenDurations[k] : 0});
        return tokens;
    };
    const std::size_t members = clones.empty() ? 1 : clones.size() + 1;
    return process(manager, members, decode, startTime, progressHandler);
}

void installChunkProcessor(AsrManager& manager) {
    manager.setLongAudioProcessor([](AsrManager& recogniser, const AsrManager::LongAudioJob& job) {
        // The processor lives for one job, so no state passes between recordings.
        ChunkProcessor processor(job.source, job.totalSamples);
        return processor.process(recogniser, job.startTime, job.progressHandler, job.language);
    });
}

}  // namespace ossavin
