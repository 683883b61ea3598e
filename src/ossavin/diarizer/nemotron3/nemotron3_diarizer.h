#pragma once
// The Nemotron 3 streaming diarizer: who speaks when, for up to eight
// speakers, as speaker probabilities every 10 ms. 16 kHz mono audio becomes
// 128-band log-mel frames, cut into chunks of chunkLen encoder frames with
// right context; each chunk runs through the model together with the
// speaker cache and FIFO, and the state updater turns the output into the
// chunk's probabilities and the next state.
//
// Three ways in: a whole recording (processComplete), a stream (appendAudio,
// processBufferedAudio, finishStream) and one prepared chunk (step). The
// stream's results follow each other without gaps from frame 0, so their
// concatenation is the stream's probability matrix; it equals the whole
// recording's. The diarizer has no lock: its caller makes one call at a time.
//
// The chunk loops check the calling task for cancellation before every
// chunk and then throw base::CancellationError. A stream hands each chunk to
// its caller as soon as it has run, so a cancelled call has delivered every
// chunk it ran and the stream goes on from the first chunk not run.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ossavin/diarizer/nemotron3/nemotron3_config.h"
#include "ossavin/diarizer/nemotron3/nemotron3_models.h"
#include "ossavin/diarizer/nemotron3/nemotron3_state_updater.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

// Where a Nemotron 3 run spent its time, in seconds.
struct Nemotron3PipelineProfile {
    double melSeconds = 0;
    double chunkSliceSeconds = 0;
    double inferenceSeconds = 0;
    double inputPrepSeconds = 0;
    double predictSeconds = 0;
    double readbackSeconds = 0;
    double stateUpdateSeconds = 0;
    double outputAppendSeconds = 0;
    double totalSeconds = 0;
    std::int64_t chunkCount = 0;
    std::int64_t skippedChunks = 0;

    bool operator==(const Nemotron3PipelineProfile&) const = default;
};

class Nemotron3Diarizer {
public:
    using PipelineProfile = Nemotron3PipelineProfile;

    struct Probabilities {
        std::vector<float> probabilities;  // frameCount × S, frame-major
        std::int64_t frameCount = 0;
    };

    // Most samples a stream may buffer before it is processed, and the
    // longest recording processComplete accepts (four hours at 16 kHz).
    static constexpr std::int64_t maxSamples = std::int64_t{16000} * 60 * 60 * 4;

    // The configuration must be the one the models were loaded with.
    Nemotron3Diarizer(const Nemotron3Config& config, Nemotron3Models models);

    const Nemotron3Config& config() const noexcept { return config_; }
    std::int64_t streamedFrameCount() const noexcept { return streamedFrameCount_; }
    const PipelineProfile& lastProfile() const noexcept { return lastProfile_; }
    const Nemotron3StreamingState& state() const noexcept { return state_; }

    // Forgets the current recording or stream (not lastProfile).
    void reset();

    // Receives chunk results in order, each as soon as it has run.
    using ChunkSink = std::function<void(Nemotron3ChunkResult)>;

    // A whole recording; `speechMask` (one entry per 10 ms mel frame) lets
    // chunks whose core holds no speech be skipped. `sink`, when given, also
    // receives every chunk's frames (a skipped chunk's as zeros) as they
    // come, so a cancelled call has handed over the chunks it ran.
    Probabilities processComplete(std::span<const float> audio,
                                  const std::optional<std::vector<bool>>& speechMask = std::nullopt,
                                  const ChunkSink& sink = {});

    // Appends samples to the stream. Refused with Nemotron3Error::invalidState
    // after finishStream() (also a cancelled one) until the next reset, and
    // past maxSamples.
    void appendAudio(std::span<const float> samples);
    // Runs every chunk whose core and full right context have arrived.
    void processBufferedAudio(const ChunkSink& sink);
    // Marks the stream finished and runs the rest. After a cancelled call the
    // next one goes on with the rest; once one has run to the end, later
    // calls run nothing.
    void finishStream(const ChunkSink& sink);

    // One prepared chunk (capMel frames of M values, `chunkMelLength` present).
    Nemotron3ChunkResult step(std::span<const float> chunkFeatures, std::int64_t chunkMelLength,
                              std::int64_t leftOffsetMel, std::int64_t rightOffsetMel);

    // Segments of probabilities above `threshold` lasting at least
    // `minDurationSeconds`, sorted by start (stable). Throws
    // Nemotron3Error::invalidState when the matrix is shorter than given.
    static std::vector<Nemotron3Segment> segments(std::span<const float> probabilities, std::int64_t frameCount,
                                                  int numSpeakers, float threshold, float frameSeconds,
                                                  float minDurationSeconds);

private:
    struct Chunk {
        std::vector<float> features;
        std::int64_t length = 0, leftOffset = 0, rightOffset = 0;
    };
    struct Timings {
        double inference = 0, update = 0;
    };
    Nemotron3ChunkResult runChunk(const Chunk& chunk, Timings* timings = nullptr);
    void computeMel(bool final);
    std::optional<Chunk> nextChunk(bool final);
    void chunkLoop(bool final, const ChunkSink& sink);

    Nemotron3Config config_;
    Nemotron3Models models_;
    Nemotron3StateUpdater updater_;
    Nemotron3StreamingState state_;
    // The stream's front end.
    std::unique_ptr<AudioMelSpectrogram> streamMel_;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    bool streamFinished_ = false;  // no more audio: the end is being processed
    bool streamDrained_ = false;   // the end has been processed
    std::int64_t streamedFrameCount_ = 0;
    PipelineProfile lastProfile_;
};

}  // namespace ossavin
