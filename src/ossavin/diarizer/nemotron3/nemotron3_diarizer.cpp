/*
 * Cuts a recording or a live stream into mel chunks, runs them through the model in order and
 * joins the speaker probabilities. processComplete computes the mel of the whole recording and
 * slices it in one loop. For a stream, appendAudio fills audio_, computeMel turns it into frames
 * in melCache_, nextChunk cuts a chunk from them and chunkLoop passes each result to the sink.
 * Both paths and step() meet in runChunk, which reads and updates the one state_, so calls on
 * different audio need a reset() between them. Stream positions count from the start of the
 * stream; audioStart_ and melCacheStart_ say where the trimmed buffers begin.
 */
#include "ossavin/diarizer/nemotron3/nemotron3_diarizer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/concurrency/cancellation.h"

namespace ossavin {

namespace {

using DiarizerClock = std::chrono::steady_clock;

double elapsedSince(DiarizerClock::time_point start) {
    return std::chrono::duration<double>(DiarizerClock::now() - start).count();
}

// Both front ends use the spectrogram's default log-mel settings (16 kHz,
// 128 bands, a 512-point transform, hop 160, symmetric 400-sample Hann
// window, 2^-24 added before the logarithm). The whole recording is
// pre-emphasised by the mel computation; the stream pre-emphasises itself,
// so its mel has none.
AudioMelSpectrogram::Options nemotron3MelOptions(float preemph) {
    AudioMelSpectrogram::Options options;
    options.preemph = preemph;
    return options;
}

constexpr float nemotron3Preemph = 0.97f;
constexpr std::int64_t melHop = 160;
// Frame t is centred on sample t * 160 and reaches from t * 160 - 256 up to, not including, t *
// 160 + 256.
constexpr std::int64_t melHalfWindow = 256;  // nFFT / 2
constexpr std::int64_t melWindow = 400;
constexpr std::int64_t melBands = 128;

}  // namespace

// The updater takes the silence embedding from the member models_, as the parameter has already
// been moved from; models_ must therefore stay declared before updater_.
Nemotron3Diarizer::Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models)
    : config_(config),
      models_(std::move(models)),
      updater_(config, models_.silenceEmbedding()),
      state_(config),
      streamMel_(std::make_unique<AudioMelSpectrogram>(nemotron3MelOptions(0.0f))) {
    if (!(models_.config() == config_))
        throw Nemotron3Error::invalidState("the configuration differs from the one the models were loaded with");
    // The slicing code steps through mel rows by the constant melBands, so a configuration with
    // another width would shift every row.
    if (config_.melFeatures != melBands)
        throw Nemotron3Error::invalidState("the diarizer computes " + std::to_string(melBands) + " mel bands");
}

// The buffers and their start positions must be cleared together, since each index into audio_ or
// melCache_ is a stream position minus the matching start.
void Nemotron3Diarizer::reset() {
    state_ = Nemotron3StreamingState(config_);
    audio_.clear();
    melCache_.clear();
    audioStart_ = samplesReceived_ = melCacheStart_ = melFramesComputed_ = nextCoreMel_ = 0;
    streamFinished_ = streamDrained_ = false;
    streamedFrameCount_ = 0;
}

Nemotron3ChunkResult Nemotron3Diarizer::runChunk(const Chunk& chunk, Timings* timings) {
    const std::int64_t F = config_.subsamplingFactor;
    // Mel offsets become encoder frames, the left one rounded to nearest and the right one up:
    // with F = 8, a left offset of 16 gives 2 and a right offset of 3 gives 1. The chunk loops
    // pass left offsets that are multiples of F, so the left rounding matters only for step().
    const std::int64_t lc = (chunk.leftOffset + F / 2) / F;
    const std::int64_t rc = (chunk.rightOffset + F - 1) / F;
    auto start = DiarizerClock::now();
    const Nemotron3Models::Output output = config_.splitGraph
                                               ? models_.runSplit(chunk.features, chunk.length, state_, config_)
                                               : models_.run(chunk.features, chunk.length, state_, config_);
    if (timings) timings->inference = elapsedSince(start);
    start = DiarizerClock::now();
    Nemotron3ChunkResult result = updater_.update(state_, output.chunkEmbeddings, output.chunkLength,
                                                  output.predictions, output.highResPredictions, lc, rc);
    // Only processComplete passes timings; stream chunks and step() leave lastProfile_ as it was.
    if (timings) {
        timings->update = elapsedSince(start);
        lastProfile_.inputPrepSeconds += output.inputPrepSeconds;
        lastProfile_.predictSeconds += output.predictSeconds;
        lastProfile_.readbackSeconds += output.readbackSeconds;
    }
    return result;
}

Nemotron3Diarizer::Probabilities Nemotron3Diarizer::processComplete(std::span<const float> audio,
                                                                    const std::optional<std::vector<bool>>& speechMask,
                                                                    const ChunkSink& sink) {
    // Checked before reset(), so a refused recording leaves a stream in progress untouched.
    if (static_cast<std::int64_t>(audio.size()) > maxSamples)
        throw Nemotron3Error::invalidState("the recording is longer than " + std::to_string(maxSamples) + " samples");
    reset();
    // Kept so that a run that throws, also by cancellation, can put back the profile of the last
    // completed run.
    const PipelineProfile previous = lastProfile_;
    lastProfile_ = PipelineProfile{};
    try {
        const auto t0 = DiarizerClock::now();
        AudioMelSpectrogram mel(nemotron3MelOptions(nemotron3Preemph));
        const AudioMelSpectrogram::FlatResult flat =
            mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center);
        lastProfile_.melSeconds = elapsedSince(t0);
        const std::int64_t F = config_.subsamplingFactor, S = config_.numSpeakers, U = config_.upsampleFactor;
        const std::int64_t lcMel = F * config_.chunkLeftContext, rcMel = F * config_.chunkRightContext;
        const std::int64_t coreMel = F * config_.chunkLen, capMel = config_.chunkMelFrames();
        // The mel matrix has featLength rows, of which featSeqLength are valid. The loop walks all
        // the rows, while chunk lengths and delivered frames are cut at featSeqLength.
        const std::int64_t featLength = flat.melLength, featSeqLength = flat.numFrames;
        std::vector<float> output;
        output.reserve(static_cast<std::size_t>(S * featLength));
        std::int64_t startFeat = 0;
        // Frames handed to the sink so far; the recording ends at featSeqLength.
        std::int64_t delivered = 0;
        // Hands over only what was added since the last call. When the output already reaches past
        // featSeqLength there may be nothing new, and then the sink is not called.
        const auto deliver = [&] {
            const std::int64_t upTo = std::min(static_cast<std::int64_t>(output.size()) / S, featSeqLength);
            if (!sink || upTo <= delivered) return;
            Nemotron3ChunkResult chunk;
            chunk.probabilities.assign(output.begin() + delivered * S, output.begin() + upTo * S);
            chunk.frameCount = upTo - delivered;
            chunk.numSpeakers = static_cast<int>(S);
            delivered = upTo;
            sink(std::move(chunk));
        };
        while (true) {
            auto sliceStart = DiarizerClock::now();
            if (startFeat >= featLength) break;
            base::checkCancellation();
            const std::int64_t s0 = startFeat;
            const std::int64_t e = std::min(featLength, s0 + coreMel);
            // The context shrinks at both ends of the recording: the first chunk has no left
            // context, and the last has no right context.
            const std::int64_t left = std::min(lcMel, s0), right = std::min(featLength - e, rcMel);
            Chunk chunk;
            // The buffer has the full chunk size whatever the real length; rows after the copied
            // frames stay zero.
            chunk.features.assign(static_cast<std::size_t>(capMel * melBands), 0.0f);
            std::copy(flat.mel.begin() + (s0 - left) * melBands, flat.mel.begin() + (e + right) * melBands,
                      chunk.features.begin());
            // Counts the valid frames from the window start s0 - left, and is zero when the window
            // lies wholly past featSeqLength.
            chunk.length = std::max<std::int64_t>(0, std::min(e + right - (s0 - left), featSeqLength - s0 + left));
            chunk.leftOffset = left;
            chunk.rightOffset = right;
            startFeat = e;
            lastProfile_.chunkSliceSeconds += elapsedSince(sliceStart);

            bool speech = true;
            if (speechMask) {
                // Only the core decides, not the context. Frames past the end of a short mask
                // count as silence.
                const std::int64_t end = std::min<std::int64_t>(e, static_cast<std::int64_t>(speechMask->size()));
                speech = false;
                for (std::int64_t t = s0; t < end && !speech; ++t) speech = (*speechMask)[t];
            }
            // A skipped chunk does not reach the model or state_, so the cache and FIFO stay as
            // the last run chunk left them. Its zeros must still fill the core's place or later
            // frames would move forward: with U = 8, S = 8 and a = 3, 192 values stand for 24
            // frames.
            if (!speech) {
                const std::int64_t lc = (left + F / 2) / F, rc = (right + F - 1) / F;
                const std::int64_t a = updater_.coreFrames((chunk.length + F - 1) / F, lc, rc);
                output.insert(output.end(), static_cast<std::size_t>(U * S * a), 0.0f);
                ++lastProfile_.skippedChunks;
                deliver();
                continue;
            }
            Timings timings;
            const Nemotron3ChunkResult result = runChunk(chunk, &timings);
            lastProfile_.inferenceSeconds += timings.inference;
            lastProfile_.stateUpdateSeconds += timings.update;
            const auto appendStart = DiarizerClock::now();
            output.insert(output.end(), result.probabilities.begin(), result.probabilities.end());
            lastProfile_.outputAppendSeconds += elapsedSince(appendStart);
            ++lastProfile_.chunkCount;
            deliver();
        }
        lastProfile_.totalSeconds = elapsedSince(t0);
        Probabilities out;
        out.frameCount = std::min(static_cast<std::int64_t>(output.size()) / S, featSeqLength);
        output.resize(static_cast<std::size_t>(out.frameCount * S));
        out.probabilities = std::move(output);
        return out;
    } catch (...) {
        lastProfile_ = previous;
        throw;
    }
}

void Nemotron3Diarizer::appendAudio(std::span<const float> samples) {
    // Finishing computes the last mel frames with zeros after the final sample, so samples added
    // later could no longer enter those frames.
    if (streamFinished_)
        throw Nemotron3Error::invalidState("the stream is finished; reset the diarizer before appending audio");
    // The limit counts all samples since the last reset, including those already dropped from
    // audio_.
    if (samplesReceived_ + static_cast<std::int64_t>(samples.size()) > maxSamples)
        throw Nemotron3Error::invalidState("the stream is longer than " + std::to_string(maxSamples) + " samples");
    audio_.insert(audio_.end(), samples.begin(), samples.end());
    samplesReceived_ += static_cast<std::int64_t>(samples.size());
}

// Computes the mel frames that have become available and drops audio no longer needed. Before the
// end, a frame waits until its whole 512-sample reach has arrived; at the end, zeros stand in for
// the missing samples. With n = 16000, that gives 15744 / 160 + 1 = 99 frames before the end and
// 16112 / 160 + 1 = 101 at the end.
void Nemotron3Diarizer::computeMel(bool final) {
    const std::int64_t n = samplesReceived_;
    std::int64_t available = 0;
    if (final)
        available = n >= 1 ? (n + 2 * melHalfWindow - melWindow) / melHop + 1 : 0;
    else
        available = n >= melHalfWindow ? (n - melHalfWindow) / melHop + 1 : 0;
    const std::int64_t m0 = melFramesComputed_, m1 = available;
    if (m0 >= m1) return;
    // The span runs from the start of frame m0 to the end of frame m1 - 1. For the first frame g
    // is -256, and positions before sample 0 or from n on keep their zeros.
    const std::int64_t g = m0 * melHop - melHalfWindow, g1 = (m1 - 1) * melHop + melHalfWindow;
    std::vector<float> span(static_cast<std::size_t>(g1 - g), 0.0f);
    for (std::int64_t t = std::max<std::int64_t>(g, 0); t < std::min(g1, n); ++t) {
        const float x = audio_[static_cast<std::size_t>(t - audioStart_)];
        // Each sample needs the one before it, also across calls; only the very first sample of
        // the stream passes unchanged.
        span[static_cast<std::size_t>(t - g)] =
            t == 0 ? x : x - nemotron3Preemph * audio_[static_cast<std::size_t>(t - 1 - audioStart_)];
    }
    const AudioMelSpectrogram::FlatResult flat = streamMel_->computeFlatTransposed(
        span, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, static_cast<int>(m1 - m0));
    melCache_.insert(melCache_.end(), flat.mel.begin(), flat.mel.begin() + (m1 - m0) * melBands);
    melFramesComputed_ = m1;
    // Keeps one sample more than the next frame covers, for its pre-emphasis. After 99 frames the
    // next one starts at 99 * 160 - 256 = 15584, so audio is kept from 15583.
    const std::int64_t keep = std::min(n, std::max<std::int64_t>(0, m1 * melHop - melHalfWindow - 1));
    if (audioStart_ < keep) {
        audio_.erase(audio_.begin(), audio_.begin() + (keep - audioStart_));
        audioStart_ = keep;
    }
}

std::optional<Nemotron3Diarizer::Chunk> Nemotron3Diarizer::nextChunk(bool final) {
    computeMel(final);
    const std::int64_t F = config_.subsamplingFactor;
    const std::int64_t lcMel = F * config_.chunkLeftContext, rcMel = F * config_.chunkRightContext;
    const std::int64_t coreMel = F * config_.chunkLen, capMel = config_.chunkMelFrames();
    const std::int64_t c0 = nextCoreMel_, m = melFramesComputed_;
    // Before the end, a chunk waits for its core and full right context: with a core of 48 frames
    // and 8 of right context, the first needs 56. At the end, any remaining core frame is enough.
    if (final ? c0 >= m : m < c0 + coreMel + rcMel) return std::nullopt;
    const std::int64_t e = std::min(c0 + coreMel, m);
    const std::int64_t right = std::min(m - e, rcMel), left = std::min(c0, lcMel), b = c0 - left;
    Chunk chunk;
    chunk.features.assign(static_cast<std::size_t>(capMel * melBands), 0.0f);
    std::copy(melCache_.begin() + (b - melCacheStart_) * melBands,
              melCache_.begin() + (e + right - melCacheStart_) * melBands, chunk.features.begin());
    chunk.length = e + right - b;
    chunk.leftOffset = left;
    chunk.rightOffset = right;
    nextCoreMel_ = e;
    // The next chunk's left context starts lcMel frames before e, so older rows can go. This
    // chunk's right context stays, because it belongs to the next core.
    if (e - lcMel > melCacheStart_) {
        melCache_.erase(melCache_.begin(), melCache_.begin() + (e - lcMel - melCacheStart_) * melBands);
        melCacheStart_ = e - lcMel;
    }
    return chunk;
}

void Nemotron3Diarizer::chunkLoop(bool final, const ChunkSink& sink) {
    while (true) {
        // Checked before the chunk's features leave the mel cache, so a
        // cancelled call loses no audio.
        base::checkCancellation();
        std::optional<Chunk> chunk = nextChunk(final);
        if (!chunk) break;
        Nemotron3ChunkResult result = runChunk(*chunk);
        // The model works in whole encoder frames, so the last result can be longer than the
        // audio. With 101 mel frames and 96 already streamed, a final result of 8 frames is cut to
        // 5.
        const std::int64_t left = melFramesComputed_ - streamedFrameCount_;
        if (final && left < result.frameCount) {
            result.frameCount = std::max<std::int64_t>(0, left);
            result.probabilities.resize(static_cast<std::size_t>(result.frameCount * result.numSpeakers));
        }
        streamedFrameCount_ += result.frameCount;
        sink(std::move(result));
    }
}

void Nemotron3Diarizer::processBufferedAudio(const ChunkSink& sink) {
    if (streamFinished_) return;
    chunkLoop(false, sink);
}

void Nemotron3Diarizer::finishStream(const ChunkSink& sink) {
    if (streamDrained_) return;
    streamFinished_ = true;
    chunkLoop(true, sink);
    // Set only after the loop has ended normally; if it throws, the next call enters the loop
    // again.
    streamDrained_ = true;
}

// Uses and advances the same state_ as the other entry points but leaves the stream positions and
// streamedFrameCount_ alone.
Nemotron3ChunkResult Nemotron3Diarizer::step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                                             std::int64_t leftOffsetMel, std::int64_t rightOffsetMel) {
    const std::int64_t capacity = config_.chunkMelFrames();
    if (static_cast<std::int64_t>(chunkFeatures.size()) > capacity * melBands || chunkMelLength < 0 ||
        chunkMelLength > capacity || leftOffsetMel < 0 || rightOffsetMel < 0 ||
        leftOffsetMel + rightOffsetMel > chunkMelLength)
        throw Nemotron3Error::invalidState("the chunk does not fit " + std::to_string(capacity) + " mel frames");
    Chunk chunk;
    chunk.features.assign(chunkFeatures.begin(), chunkFeatures.end());
    chunk.length = chunkMelLength;
    chunk.leftOffset = leftOffsetMel;
    chunk.rightOffset = rightOffsetMel;
    return runChunk(chunk);
}

// Scans one speaker at a time for runs strictly above the threshold. With threshold 0.5, frames of
// 0.01 s and values 0.2, 0.7, 0.8, 0.1, the run begins at frame 1 and ends before frame 3, giving
// 0.01 to 0.03 s.
std::vector<Nemotron3Segment> Nemotron3Diarizer::segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                          int numSpeakers, float threshold, float frameSeconds,
                                                          float minDurationSeconds) {
    if (numSpeakers < 1 || frameCount < 0 || static_cast<std::int64_t>(probabilities.size()) < frameCount * numSpeakers)
        throw Nemotron3Error::invalidState("the probabilities hold fewer than " + std::to_string(frameCount) +
                                           " frames");
    std::vector<Nemotron3Segment> out;
    for (int k = 0; k < numSpeakers; ++k) {
        std::int64_t begin = -1;
        // The extra pass at t == frameCount reads no probability; it counts as inactive and closes
        // a run that lasts to the end.
        for (std::int64_t t = 0; t <= frameCount; ++t) {
            const bool active = t < frameCount && probabilities[t * numSpeakers + k] > threshold;
            if (active && begin < 0) begin = t;
            if (!active && begin >= 0) {
                const float duration = frameSeconds * static_cast<float>(t - begin);
                if (minDurationSeconds <= duration)
                    out.push_back({k, frameSeconds * static_cast<float>(begin), frameSeconds * static_cast<float>(t)});
                begin = -1;
            }
        }
    }
    // Speakers were added in rising order, so the stable sort leaves the lower index first when
    // two segments start together.
    std::stable_sort(out.begin(), out.end(), [](const Nemotron3Segment& a, const Nemotron3Segment& b) {
        return a.startSeconds < b.startSeconds;
    });
    return out;
}

}  // namespace ossavin
