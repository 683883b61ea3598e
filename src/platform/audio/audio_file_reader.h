#pragma once
// Reads audio files (WAV, AIFF, CAF, FLAC, Ogg/Vorbis, Opus, MP3, ...) through
// libsndfile as float samples. Integer encodings come out scaled into
// [-1, 1); float encodings come out unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_format.h"

namespace platform {

class AudioFileReader {
public:
    // What a header may claim. Buffers are sized from these numbers, so a file
    // outside them is refused when it is opened instead of being read.
    static constexpr double minimumSampleRate = 1000;
    static constexpr double maximumSampleRate = 768000;
    static constexpr std::uint32_t maximumChannelCount = 256;

    // Throws AudioFileError(openFailed) when the file is missing, unreadable,
    // not a regular file (a FIFO or a device would block or never end), not
    // a format the decoder knows, or claims a sample rate or channel count
    // outside the limits above.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channels_; }
    // Frames in the file as its header announces them (for MP3, counted by
    // scanning the stream when the file is opened); 0 when unknown. A WAV or
    // AIFF header that announces more audio data than the file holds counts:
    // the length is the announced one, and reading reports the shortfall.
    std::int64_t length() const noexcept { return length_; }
    bool lengthKnown() const noexcept { return lengthKnown_; }
    // Frames read so far.
    std::int64_t framePosition() const noexcept { return position_; }
    // The format frames are handed out in: 32-bit float at the file's rate
    // and channel count.
    AudioFormat processingFormat() const noexcept;
    // The container and encoding, e.g. "WAV (Microsoft), Signed 16 bit PCM, 44100 Hz, 2 ch".
    std::string formatDescription() const;

    // Reads up to `frames` frames, interleaved, into `destination` (room for
    // frames × channelCount floats). Returns the frames read; fewer than asked
    // (down to 0) at the end.
    //
    // Damaged audio is an error, never a silently shorter signal: when the
    // decoder reports an error, or the stream ends before the length the file
    // announced (or never announces its end), the frames decoded before that
    // point are still returned, and the next call throws
    // AudioFileError(readFailed) naming the frame where reading stopped; so
    // does every call after it. A caller that reads until 0 frames come back
    // therefore always learns of the damage, and may keep what came before.
    std::size_t readInterleaved(float* destination, std::size_t frames);

private:
    std::optional<AudioFileError> incompleteness() const;
    void openMpeg();
    std::size_t readMpeg(float* destination, std::size_t frames, std::optional<AudioFileError>& failure);
    std::size_t readSndfile(float* destination, std::size_t frames, std::optional<AudioFileError>& failure);

    struct Handle;
    std::unique_ptr<Handle> handle_;
    double sampleRate_ = 0;
    std::uint32_t channels_ = 0;
    std::int64_t length_ = 0;
    std::int64_t position_ = 0;
    int format_ = 0;
    bool lengthKnown_ = false;
    bool atEnd_ = false;
    bool mpegDone_ = false;
    // The failure that ended a read which still returned frames; thrown by
    // every later read.
    std::optional<AudioFileError> pendingFailure_;
};

}  // namespace platform
