#pragma once
// Reads audio files (WAV, AIFF, CAF, FLAC, Ogg/Vorbis, Opus, MP3, ...) through
// libsndfile as float samples. Integer encodings come out scaled into
// [-1, 1); float encodings come out unchanged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/audio_format.h"

namespace platform {

class AudioFileReader {
public:
    // Throws AudioFileError(openFailed) when the file is missing, unreadable
    // or not a format the decoder knows.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channels_; }
    // Frames in the file as its header reports them (for MP3, counted by
    // scanning the stream when the file is opened); 0 when unknown.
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
    // (down to 0) at the end. Throws AudioFileError(readFailed) when the
    // decoder reports an error, and when the end comes before the length the
    // file announced or the stream never announced its end: damaged audio is
    // an error, never a silently shorter signal.
    std::size_t readInterleaved(float* destination, std::size_t frames);

private:
    void checkComplete() const;
    void openMpeg(const std::filesystem::path& path);
    std::size_t readMpeg(float* destination, std::size_t frames);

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
};

}  // namespace platform
