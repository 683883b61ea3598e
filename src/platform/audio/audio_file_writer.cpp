#include "platform/audio/audio_file_writer.h"

#include <sndfile.h>

#include <cmath>

#include "platform/audio/audio_file_error.h"

namespace platform {

struct AudioFileWriter::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, AudioContainer container,
                                 AudioEncoding encoding, double sampleRate, std::uint32_t channels)
    : handle_(std::make_unique<Handle>()), channels_(channels) {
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
    handle_->file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!handle_->file) throw AudioFileError(AudioFileError::Kind::openFailed, sf_strerror(nullptr));
    // Integer encodings clip instead of wrapping around.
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
        throw AudioFileError(AudioFileError::Kind::writeFailed, sf_strerror(handle_->file));
    }
    framesWritten_ += wrote;
}

void AudioFileWriter::close() {
    if (!handle_ || !handle_->file) return;
    SNDFILE* file = handle_->file;
    handle_->file = nullptr;
    sf_write_sync(file);
    if (sf_close(file) != 0) throw AudioFileError(AudioFileError::Kind::writeFailed, "closing the file failed");
}

}  // namespace platform
