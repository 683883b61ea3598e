#include "platform/audio/audio_file_writer.h"

#include <sndfile.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <utility>

#include "platform/audio/audio_file_error.h"

namespace platform {

struct AudioFileWriter::Handle {
    SNDFILE* file = nullptr;
    int descriptor = -1;  // a descriptor handed in, closed after the file
    ~Handle() {
        if (file) sf_close(file);
        if (descriptor >= 0) ::close(descriptor);
    }
};

namespace {

// The error of a failed libsndfile call on `file` (null for an open). For a
// failed system call libsndfile reports SF_ERR_SYSTEM and keeps only the
// text, so the errno that call left is taken before anything else runs.
AudioFileError failure(AudioFileError::Kind kind, SNDFILE* file) {
    const int posixError = errno;
    const bool system = sf_error(file) == SF_ERR_SYSTEM;
    return AudioFileError(kind, sf_strerror(file), system ? posixError : 0);
}

// The format libsndfile is asked for; throws when the container cannot hold
// the encoding.
SF_INFO fileInfo(AudioContainer container, AudioEncoding encoding, double sampleRate, std::uint32_t channels) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0) {
        throw AudioFileError(AudioFileError::Kind::openFailed, "invalid sample rate or channel count");
    }
    int major = SF_FORMAT_WAV;
    switch (container) {
        case AudioContainer::wav: major = SF_FORMAT_WAV; break;
        case AudioContainer::caf: major = SF_FORMAT_CAF; break;
        case AudioContainer::flac: major = SF_FORMAT_FLAC; break;
        case AudioContainer::oggVorbis: major = SF_FORMAT_OGG; break;
    }
    int sub = SF_FORMAT_FLOAT;
    if (container == AudioContainer::oggVorbis) {
        sub = SF_FORMAT_VORBIS;
    } else {
        switch (encoding) {
            case AudioEncoding::float32: sub = SF_FORMAT_FLOAT; break;
            case AudioEncoding::pcm16: sub = SF_FORMAT_PCM_16; break;
            case AudioEncoding::pcm24: sub = SF_FORMAT_PCM_24; break;
        }
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = static_cast<int>(channels);
    info.format = major | sub;
    if (!sf_format_check(&info)) {
        throw AudioFileError(AudioFileError::Kind::openFailed, "the container cannot hold this encoding");
    }
    return info;
}

}  // namespace

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, AudioContainer container, AudioEncoding encoding,
                                 double sampleRate, std::uint32_t channels)
    : handle_(std::make_unique<Handle>()) {
    SF_INFO info = fileInfo(container, encoding, sampleRate, channels);
    handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!handle_->file) throw failure(AudioFileError::Kind::openFailed, nullptr);
    // Integer encodings clip instead of wrapping around.
    sf_command(handle_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioFileWriter::AudioFileWriter(int descriptor, AudioContainer container, AudioEncoding encoding, double sampleRate,
                                 std::uint32_t channels)
    : handle_(std::make_unique<Handle>()) {
    handle_->descriptor = descriptor;
    if (descriptor < 0) throw AudioFileError(AudioFileError::Kind::openFailed, "no file descriptor");
    SF_INFO info = fileInfo(container, encoding, sampleRate, channels);
    // libsndfile leaves the descriptor open; the handle closes it after the file.
    handle_->file = sf_open_fd(descriptor, SFM_WRITE, &info, SF_FALSE);
    if (!handle_->file) throw failure(AudioFileError::Kind::openFailed, nullptr);
    sf_command(handle_->file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

AudioFileWriter::~AudioFileWriter() = default;
AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;
AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&&) noexcept = default;

void AudioFileWriter::writeInterleaved(const float* samples, std::size_t frames) {
    if (!handle_ || !handle_->file) throw AudioFileError(AudioFileError::Kind::writeFailed, "the file is closed");
    if (frames == 0) return;
    const sf_count_t wrote = sf_writef_float(handle_->file, samples, static_cast<sf_count_t>(frames));
    if (wrote != static_cast<sf_count_t>(frames)) {
        AudioFileError error = failure(AudioFileError::Kind::writeFailed, handle_->file);
        // A full disk takes part of a write: what of it reached the file
        // goes again, so the file ends after the last whole write and the
        // header, completed at close, counts exactly those frames.
        sf_count_t kept = framesWritten_;
        sf_command(handle_->file, SFC_FILE_TRUNCATE, &kept, sizeof(kept));
        throw error;
    }
    framesWritten_ += wrote;
}

void AudioFileWriter::close() {
    if (!handle_ || !handle_->file) return;
    SNDFILE* file = handle_->file;
    handle_->file = nullptr;
    sf_write_sync(file);
    const bool closed = sf_close(file) == 0;
    const int descriptor = std::exchange(handle_->descriptor, -1);
    const bool released = descriptor < 0 || ::close(descriptor) == 0;
    if (!closed || !released) throw AudioFileError(AudioFileError::Kind::writeFailed, "closing the file failed");
}

}  // namespace platform
