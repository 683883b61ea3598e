#include "platform/audio/audio_file_reader.h"

#include <sndfile.h>

#include <cstdio>

#include "platform/audio/audio_file_error.h"

namespace platform {

struct AudioFileReader::Handle {
    SNDFILE* file = nullptr;
    ~Handle() {
        if (file) sf_close(file);
    }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()) {
    SF_INFO info{};
    handle_->file = sf_open(path.c_str(), SFM_READ, &info);
    if (!handle_->file) throw AudioFileError(AudioFileError::Kind::openFailed, sf_strerror(nullptr));
    if (info.samplerate <= 0 || info.channels <= 0) {
        throw AudioFileError(AudioFileError::Kind::openFailed, "the file reports no sample rate or no channels");
    }
    sampleRate_ = static_cast<double>(info.samplerate);
    channels_ = static_cast<std::uint32_t>(info.channels);
    // Streams that lack their end marker (a cut-off Ogg file) report the
    // largest count: their length is unknown.
    lengthKnown_ = info.frames >= 0 && info.frames != SF_COUNT_MAX;
    length_ = lengthKnown_ ? static_cast<std::int64_t>(info.frames) : 0;
    format_ = info.format;
}

AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

AudioFormat AudioFileReader::processingFormat() const noexcept {
    return AudioFormat{sampleRate_, channels_, SampleFormat::float32, false};
}

std::string AudioFileReader::formatDescription() const {
    auto nameOf = [](int format) -> std::string {
        SF_FORMAT_INFO info{};
        info.format = format;
        if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) return info.name;
        return "unknown";
    };
    char rate[32];
    std::snprintf(rate, sizeof rate, "%g", sampleRate_);
    return nameOf(format_ & SF_FORMAT_TYPEMASK) + ", " + nameOf(format_ & SF_FORMAT_SUBMASK) + ", " + rate +
           " Hz, " + std::to_string(channels_) + " ch";
}

std::size_t AudioFileReader::readInterleaved(float* destination, std::size_t frames) {
    if (frames == 0) return 0;
    const sf_count_t got = sf_readf_float(handle_->file, destination, static_cast<sf_count_t>(frames));
    const int status = sf_error(handle_->file);
    if (got < 0 || status != SF_ERR_NO_ERROR) {
        throw AudioFileError(AudioFileError::Kind::readFailed, sf_strerror(handle_->file));
    }
    position_ += got;
    if (got < static_cast<sf_count_t>(frames) && !atEnd_) {
        atEnd_ = true;
        checkComplete();
    }
    return static_cast<std::size_t>(got);
}

void AudioFileReader::checkComplete() const {
    // The decoders stop quietly at damage they cannot skip (a lost Ogg page,
    // garbage inside an MP3), so a stream that ends before the length its
    // container announced, or that never announced one, was not decoded
    // whole. MPEG lengths are estimates from the encoder's delay and padding
    // fields and may be off by a few frames of 1152 samples.
    if (!lengthKnown_) {
        throw AudioFileError(AudioFileError::Kind::readFailed,
                             "the audio stream ended without its end marker after " + std::to_string(position_) +
                                 " frames");
    }
    const bool mpeg = (format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    const std::int64_t slack = mpeg ? 4 * 1152 : 0;
    if (position_ + slack < length_) {
        throw AudioFileError(AudioFileError::Kind::readFailed, "the audio stream ended after " +
                                                                   std::to_string(position_) + " of " +
                                                                   std::to_string(length_) + " frames");
    }
}

}  // namespace platform
