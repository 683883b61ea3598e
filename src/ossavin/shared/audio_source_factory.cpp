/*
 * Converts an audio file to raw mono floats on disk and returns a source that reads them through a
 * mapping. makeDiskBackedSource opens the reader, creates the temporary file, streams the decoded
 * blocks into it, closes it and only then maps it. TemporaryRawFile owns the file until release(),
 * so an exception on the way removes it. Failures reach the caller as AudioSourceError with a text
 * that names the failed stage.
 */
#include "ossavin/shared/audio_source_factory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/value/uuid.h"
#include "base/format/number_description.h"
#include "ossavin/shared/mono_file_decoding.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/resampler.h"

namespace ossavin {

// The base class gets the prefixed text, while message() returns the bare one.
AudioSourceError::AudioSourceError(const std::string& message)
    : base::Error("Ossavin.AudioSourceError", "processingFailed", 0, "Processing failed: " + message),
      message_(message) {}

AudioSourceError AudioSourceError::processingFailed(const std::string& message) { return AudioSourceError(message); }

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// The temporary file while it is being written: closed and removed on every
// path that does not hand it over to a source.
class TemporaryRawFile {
public:
    explicit TemporaryRawFile(std::filesystem::path path) : path_(std::move(path)) {
        // O_EXCL makes the call fail if the path already exists, so an existing file is not
        // overwritten. A failure is not thrown here but shows up in isOpen().
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ~TemporaryRawFile() {
        closeQuietly();
        if (!released_) ::unlink(path_.c_str());
    }
    bool isOpen() const noexcept { return fd_ >= 0; }
    const std::filesystem::path& path() const noexcept { return path_; }

    // Writes all samples or throws. ::write may accept fewer bytes than asked, so the loop
    // advances by what was taken and goes on with the rest.
    void write(const float* samples, std::size_t count) {
        const char* bytes = reinterpret_cast<const char*>(samples);
        std::size_t remaining = count * sizeof(float);
        while (remaining > 0) {
            const ssize_t n = ::write(fd_, bytes, remaining);
            if (n < 0) {
                // A signal interrupted the call before it wrote anything, so the same bytes are
                // tried again.
                if (errno == EINTR) continue;
                throw AudioSourceError::processingFailed("Streaming audio source creation failed: " + errnoText(errno));
            }
            bytes += n;
            remaining -= static_cast<std::size_t>(n);
        }
    }

    // Must succeed before the file is mapped, so that late write errors are reported instead of
    // being lost in the destructor. If fsync fails, the descriptor is still set and the destructor
    // closes it.
    void syncAndClose() {
        if (::fsync(fd_) != 0) {
            throw AudioSourceError::processingFailed("Streaming audio source creation failed: " + errnoText(errno));
        }
        const int fd = fd_;
        // Cleared before close() so that the destructor does not close the same number again, even
        // when close() reports an error.
        fd_ = -1;
        if (::close(fd) != 0) {
            throw AudioSourceError::processingFailed("Streaming audio source creation failed: " + errnoText(errno));
        }
    }

    // From here on the destructor leaves the file in place, and deleting it is up to the source's
    // owner through cleanup().
    void release() noexcept { released_ = true; }

private:
    void closeQuietly() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool released_ = false;
};

// An empty folder selects the system's temporary directory, with /tmp as the fallback when that
// cannot be determined. The random UUID keeps parallel conversions apart.
std::filesystem::path makeTemporaryURL(const std::filesystem::path& temporaryFolder) {
    std::error_code error;
    std::filesystem::path folder = temporaryFolder;
    if (folder.empty()) folder = std::filesystem::temp_directory_path(error);
    if (folder.empty() || error) folder = "/tmp";
    return folder / ("ossavin-streaming-" + base::UUID::random().uuidString() + ".raw");
}

// Decodes, mixes, resamples and writes the whole file; returns the samples
// written.
std::int64_t streamConvert(platform::AudioFileReader& reader, std::optional<platform::Resampler>& resampler,
                           TemporaryRawFile& file) {
    std::vector<float> output;
    std::int64_t total = 0;
    try {
        // A null resampler means that the file already has the target rate. The callback writes
        // each batch and clears the vector, which keeps its capacity, so the output does not build
        // up in memory over a long recording.
        decodeMonoFile(reader, resampler ? &*resampler : nullptr, AudioSourceFactory::inputBlockFrames, output,
                       [&](std::vector<float>& samples) {
                           if (samples.empty()) return;
                           file.write(samples.data(), samples.size());
                           total += static_cast<std::int64_t>(samples.size());
                           samples.clear();
                       });
    } catch (const AudioSourceError&) {
        throw;
    } catch (const platform::AudioFileError& error) {
        throw AudioSourceError::processingFailed(std::string("Failed while reading audio: ") + error.what());
    } catch (const std::exception& error) {
        throw AudioSourceError::processingFailed(std::string("Audio conversion failed: ") + error.what());
    }
    return total;
}

}  // namespace

// temporaryFolder_ stays empty, which makeTemporaryURL resolves to the system's temporary
// directory.
AudioSourceFactory::AudioSourceFactory() : logger_("AudioSourceFactory") {}

AudioSourceFactory::AudioSourceFactory(std::filesystem::path temporaryFolder)
    : logger_("AudioSourceFactory"), temporaryFolder_(std::move(temporaryFolder)) {}

DiskBackedSourceResult AudioSourceFactory::makeDiskBackedSource(const std::filesystem::path& audioFile,
                                                                int targetSampleRate) const {
    const auto start = std::chrono::steady_clock::now();
    try {
        // Opened before the temporary file exists, so an unreadable input leaves nothing to
        // remove.
        platform::AudioFileReader reader(audioFile);
        const double outputRate = static_cast<double>(targetSampleRate);

        TemporaryRawFile file(makeTemporaryURL(temporaryFolder_));
        if (!file.isOpen()) {
            throw AudioSourceError::processingFailed("Failed to create temporary audio buffer at " +
                                                     file.path().string());
        }

        std::optional<platform::Resampler> resampler;
        // Left empty when the rates are equal, and streamConvert then passes no resampler. A 44100
        // Hz file with a 16000 Hz target needs one.
        if (reader.sampleRate() != outputRate) {
            try {
                resampler.emplace(reader.sampleRate(), outputRate, platform::ResamplerQuality::high);
            } catch (const std::exception&) {
                throw AudioSourceError::processingFailed("Unsupported audio format " + reader.formatDescription() +
                                                         "; failed to create converter");
            }
        }
        logger_.debug("Streaming conversion " + base::format::description(reader.sampleRate()) + "Hz×" +
                      std::to_string(reader.channelCount()) + "ch → " + base::format::description(outputRate) +
                      "Hz×1ch");

        std::int64_t total = 0;
        try {
            total = streamConvert(reader, resampler, file);
        } catch (const std::exception& error) {
            logger_.error(std::string("Streaming conversion failed before file mapping: ") + error.what());
            // Rethrows the same exception after logging it; unwinding then destroys `file`, which
            // removes the partial output.
            throw;
        }
        file.syncAndClose();

        struct stat info {};
        // The size is only logged, so a failing stat does not stop the conversion.
        if (::stat(file.path().c_str(), &info) == 0) {
            logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
        }
        logger_.debug("Streaming audio total samples=" + std::to_string(total));

        std::shared_ptr<const DiskBackedAudioSampleSource::Mapping> mapping;
        try {
            mapping = DiskBackedAudioSampleSource::mapFile(file.path());
        } catch (const std::system_error& error) {
            throw AudioSourceError::processingFailed(std::string("Streaming audio source creation failed: ") +
                                                     error.code().message());
        }
        DiskBackedAudioSampleSource source(std::move(mapping), file.path());
        // The mapped count comes from the file size divided by 4, the tracked one from the samples
        // handed to write(). 160000 samples should give 640000 bytes and the same count back. A
        // difference is logged but does not fail the call, and the source keeps the mapped count.
        if (source.sampleCount() != total) {
            logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source.sampleCount()) +
                            ", tracked=" + std::to_string(total) + "); continuing");
        }
        // Done only once the mapping and the source exist; an exception before this point still
        // deletes the file.
        file.release();
        const double loadDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return DiskBackedSourceResult{std::move(source), loadDuration};
    } catch (const AudioSourceError&) {
        throw;
    } catch (const std::exception& error) {
        const std::string text = std::string("Streaming audio source creation failed: ") + error.what();
        logger_.error(text);
        throw AudioSourceError::processingFailed(text);
    }
}

}  // namespace ossavin
