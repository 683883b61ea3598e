#pragma once
// Writes audio files through libsndfile from interleaved float samples.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace platform {

enum class AudioContainer { wav, caf, flac, oggVorbis };
enum class AudioEncoding { float32, pcm16, pcm24 };

class AudioFileWriter {
public:
    // Creates (or truncates) the file. Throws AudioFileError(openFailed) when
    // it cannot be created or the container cannot hold the encoding
    // (FLAC takes integer encodings only; Ogg/Vorbis ignores the encoding).
    AudioFileWriter(const std::filesystem::path& path, AudioContainer container, AudioEncoding encoding,
                    double sampleRate, std::uint32_t channels);
    // Writes into a file the caller has already created and opened for
    // writing (for instance exclusively, so that nothing is replaced). The
    // writer takes the descriptor over: it is closed with the writer, and
    // also when this constructor throws.
    AudioFileWriter(int descriptor, AudioContainer container, AudioEncoding encoding, double sampleRate,
                    std::uint32_t channels);
    ~AudioFileWriter();
    AudioFileWriter(AudioFileWriter&&) noexcept;
    AudioFileWriter& operator=(AudioFileWriter&&) noexcept;

    // Writes `frames` frames of interleaved samples. Float samples are stored
    // as given for float32; integer encodings clip to [-1, 1].
    // Throws AudioFileError(writeFailed) on a short or failed write, which
    // then leaves the file as it was before the call: the frames written
    // before stay, and later writes and close() go on from there.
    void writeInterleaved(const float* samples, std::size_t frames);
    // Finishes the header and closes the file; throws on failure. Later
    // writes throw. The destructor closes too, ignoring failures.
    void close();

    std::int64_t framesWritten() const noexcept { return framesWritten_; }

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    std::int64_t framesWritten_ = 0;
};

}  // namespace platform
