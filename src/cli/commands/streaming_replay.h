#pragma once
// Replays a file through a streaming session in 100 ms chunks, for models
// that can only stream (and for benchmarks of streaming use). The file is
// decoded block by block as the replay goes, so a long meeting is never held
// in memory whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/time/clock.h"
#include "core/engines/speech_engine.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/resampler.h"

namespace vantoril::cli {

enum class StreamingReplayMode { accelerated, realtime };

inline constexpr std::size_t kReplayChunkSamples = 1600;
inline constexpr double kReplaySampleRate = 16000;

// 16 kHz mono samples handed out in order; read() returns fewer than asked
// only at the end, and 0 after it.
class ReplaySource {
public:
    virtual ~ReplaySource() = default;
    virtual std::size_t read(std::span<float> into) = 0;
};

// Samples already converted.
class SampleArraySource : public ReplaySource {
public:
    explicit SampleArraySource(std::span<const float> samples) : samples_(samples) {}
    std::size_t read(std::span<float> into) override;

private:
    std::span<const float> samples_;
    std::size_t position_ = 0;
};

// An audio file decoded a block at a time, mixed to mono (samples that are
// not finite become 0) and resampled to 16 kHz as it is read. Opening
// throws the reader's error; a read failure part-way throws too.
class AudioFileReplaySource : public ReplaySource {
public:
    static constexpr std::size_t kBlockFrames = 16384;

    explicit AudioFileReplaySource(const std::filesystem::path& file);
    std::size_t read(std::span<float> into) override;
    // Converted samples waiting to be read: bounded by about one block.
    std::size_t bufferedSamples() const noexcept { return pending_.size() - consumed_; }

private:
    void decodeBlock();

    platform::AudioFileReader reader_;
    std::optional<platform::Resampler> resampler_;
    std::vector<float> interleaved_, mono_, pending_;
    std::size_t consumed_ = 0;
    bool ended_ = false;
};

// Opens a session, appends every chunk and returns finish()'s result. In
// realtime mode each chunk after the first is appended no earlier than the
// audio time at which it begins, measured on `clock` from the moment the
// session exists (no wait after the last chunk); accelerated mode never
// waits. Any failure after the session opened cancels it before the error
// goes on.
core::TranscriptionResult replay(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                 ReplaySource& source, StreamingReplayMode mode,
                                 base::Clock& clock = base::continuousClock());

core::TranscriptionResult replaySamples(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                        std::span<const float> samples, StreamingReplayMode mode,
                                        base::Clock& clock = base::continuousClock());

// The request's audio file, opened before the session.
core::TranscriptionResult transcribeStreamingFile(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                  StreamingReplayMode mode,
                                                  base::Clock& clock = base::continuousClock());

}  // namespace vantoril::cli
