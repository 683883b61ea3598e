#pragma once
// Decodes an audio file of any supported format in fixed blocks, converts it
// to mono float at a target rate, writes the samples to a private temporary
// raw file ("ossavin-streaming-<UUID>.raw", mode 0600, in the temporary
// folder) and serves them through a memory mapping. The owner calls
// cleanup() on the source when done; when preparation fails, the temporary
// file is removed before the error is thrown.

#include <filesystem>
#include <string>

#include "base/error/error.h"
#include "ossavin/shared/app_logger.h"
#include "ossavin/shared/audio_sample_source.h"

namespace ossavin {

class AudioSourceError : public base::Error {
public:
    // "Processing failed: " + message.
    static AudioSourceError processingFailed(const std::string& message);

    const std::string& message() const noexcept { return message_; }

private:
    explicit AudioSourceError(const std::string& message);
    std::string message_;
};

struct DiskBackedSourceResult {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds
};

class AudioSourceFactory {
public:
    AudioSourceFactory();
    // Writes its temporary files into this folder instead (the caller keeps
    // it private); an empty path means the temporary folder.
    explicit AudioSourceFactory(std::filesystem::path temporaryFolder);

    // Throws AudioSourceError.
    DiskBackedSourceResult makeDiskBackedSource(const std::filesystem::path& audioFile,
                                                int targetSampleRate = 16000) const;

    // Input block size of the streaming conversion, in frames.
    static constexpr std::uint32_t inputBlockFrames = 16384;

private:
    AppLogger logger_;
    std::filesystem::path temporaryFolder_;
};

}  // namespace ossavin
