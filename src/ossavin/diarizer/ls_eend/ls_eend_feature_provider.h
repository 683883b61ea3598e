#pragma once
// Turns a stream of audio, in pieces of any length and at any sample rate,
// into the chunked inputs of an LS-EEND model: resampling to the model's
// rate, overlapping audio chunks, log10 mel frames normalised by the running
// mean of every frame so far, and overlapping mel chunks with left and right
// context, handed out in the provider's single LSEENDInput together with the
// matching slice of the decoder mask. Its whole state can be copied into a
// snapshot and restored, which speaker enrolment uses to undo an attempt.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ossavin/diarizer/ls_eend/ls_eend_model.h"
#include "ossavin/shared/audio_converter.h"
#include "ossavin/shared/audio_mel_spectrogram.h"

namespace ossavin {

// A flat queue of floats that hands out overlapping chunks: each chunk is
// `chunk` frames plus the context around it, and advances by `chunk` frames.
// Sizes are in floats; `stride` floats make one frame.
class StreamingChunkQueue {
public:
    StreamingChunkQueue(std::int64_t chunkLength, std::int64_t leftContextLength, std::int64_t rightContextLength,
                        std::int64_t stride);

    void append(std::span<const float> values);
    void appendZeros(std::int64_t count);
    // The next chunk with its context (a view valid until the next append), or empty.
    std::span<const float> popNextChunk();
    // Every whole chunk waiting, with the context of the first and the last.
    std::span<const float> popAllChunks();
    void reset();

    std::int64_t readyChunks() const noexcept;
    std::int64_t unreadFloats() const noexcept { return static_cast<std::int64_t>(buffer_.size()) - head_; }
    bool hasChunk() const noexcept { return unreadFloats() >= paddedChunkFloats_; }
    bool isEmpty() const noexcept { return buffer_.empty(); }
    std::int64_t stride() const noexcept { return stride_; }
    std::int64_t contextFloats() const noexcept { return contextFloats_; }
    std::int64_t chunkFloats() const noexcept { return chunkFloats_; }
    std::int64_t paddedChunkFloats() const noexcept { return paddedChunkFloats_; }
    std::int64_t leftContextFloats() const noexcept { return leftContextFloats_; }
    std::int64_t head() const noexcept { return head_; }

private:
    void makeRoom(std::size_t count);

    std::int64_t stride_;
    std::int64_t contextFloats_;
    std::int64_t chunkFloats_;
    std::int64_t paddedChunkFloats_;
    std::int64_t leftContextFloats_;
    std::int64_t head_ = 0;
    std::vector<float> buffer_;
};

class LSEENDFeatureProvider {
public:
    // The provider's whole state; it can be moved, not copied, so one
    // snapshot restores at most once.
    struct Snapshot {
        LSEENDState state;
        StreamingChunkQueue melQueue;
        StreamingChunkQueue audioQueue;
        std::vector<float> cmnMean;
        std::int64_t cmnCount = 0;
        std::int64_t decoderMaskEnd = 0;

        Snapshot(LSEENDState state, StreamingChunkQueue melQueue, StreamingChunkQueue audioQueue,
                 std::vector<float> cmnMean, std::int64_t cmnCount, std::int64_t decoderMaskEnd);
        Snapshot(Snapshot&&) noexcept = default;
        Snapshot& operator=(Snapshot&&) noexcept = default;
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
    };

    explicit LSEENDFeatureProvider(const LSEENDMetadata& metadata,
                                   std::optional<Snapshot> restoringFrom = std::nullopt);

    // Whole mel chunks already computed and waiting.
    std::int64_t readyChunks() const;
    // Queues samples (resampled when a source rate other than the model's is
    // given); with `eagerPreprocessing` the waiting audio becomes mel frames now.
    void enqueueAudio(std::span<const float> samples, std::optional<double> sampleRate, bool eagerPreprocessing);
    // Reads and converts a whole audio file, queues it and computes its mel frames.
    std::int64_t enqueueAudioFile(const std::filesystem::path& file);
    // Appends the silence that releases the frames held back as right
    // context, and completes the last audio chunk.
    void drainRightContextWithSilence(bool flush);
    // Fills the input with the next mel chunk; null when none is ready. The
    // caller runs the model on it before asking for the next chunk.
    LSEENDInput* emitNextChunk();
    Snapshot takeSnapshot() const;
    // With `keepingState` the current model state stays; the queues and the
    // normalisation always come back.
    void rollback(Snapshot snapshot, bool keepingState);
    void reset();

    const LSEENDMetadata& metadata() const noexcept { return metadata_; }
    std::int64_t flushSampleCount() const noexcept { return flushSampleCount_; }
    // The input handed out by emitNextChunk (its state, for inspection).
    const LSEENDInput& input() const noexcept { return input_; }

private:
    void runMelStage();

    const LSEENDMetadata metadata_;
    mutable std::mutex lock_;
    AudioMelSpectrogram melSpectrogram_;
    AudioConverter converter_;
    LSEENDInput input_;
    StreamingChunkQueue melQueue_;
    StreamingChunkQueue audioQueue_;
    std::vector<float> cmnMean_;
    std::int64_t cmnCount_ = 0;
    std::int64_t decoderMaskEnd_ = 0;
    std::vector<float> decoderMask_;
    std::int64_t flushSampleCount_;
};

}  // namespace ossavin
