#include "platform/audio/audio_file_reader.h"

#include <mpg123.h>
#include <sndfile.h>

#include <cstdio>
#include <mutex>

#include "platform/audio/audio_file_error.h"

namespace platform {

struct AudioFileReader::Handle {
    SNDFILE* file = nullptr;
    // MPEG audio is decoded with libmpg123 directly: through libsndfile its
    // length is an estimate and reads stop there, which cuts off VBR files
    // that carry no length header.
    mpg123_handle* mpeg = nullptr;
    ~Handle() {
        if (file) sf_close(file);
        if (mpeg) mpg123_delete(mpeg);
    }
};

namespace {

void initializeMpg123() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

}  // namespace

void AudioFileReader::openMpeg(const std::filesystem::path& path) {
    initializeMpg123();
    int error = MPG123_OK;
    handle_->mpeg = mpg123_new(nullptr, &error);
    if (!handle_->mpeg) throw AudioFileError(AudioFileError::Kind::openFailed, mpg123_plain_strerror(error));
    mpg123_handle* mh = handle_->mpeg;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0);
    // Float output at whatever rate and channel count the stream has.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    std::size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (std::size_t i = 0; i < rateCount; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_open(mh, path.c_str()) != MPG123_OK || mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK ||
        encoding != MPG123_ENC_FLOAT_32 || rate <= 0 || channels <= 0) {
        throw AudioFileError(AudioFileError::Kind::openFailed, mpg123_strerror(mh));
    }
    // Walks the whole stream once so the length is exact, not an estimate.
    if (mpg123_scan(mh) != MPG123_OK) throw AudioFileError(AudioFileError::Kind::openFailed, mpg123_strerror(mh));
    const off_t length = mpg123_length(mh);
    sampleRate_ = static_cast<double>(rate);
    channels_ = static_cast<std::uint32_t>(channels);
    lengthKnown_ = length >= 0;
    length_ = lengthKnown_ ? static_cast<std::int64_t>(length) : 0;
}

std::size_t AudioFileReader::readMpeg(float* destination, std::size_t frames) {
    mpg123_handle* mh = handle_->mpeg;
    const std::size_t frameBytes = sizeof(float) * channels_;
    std::size_t filled = 0;
    while (filled < frames && !mpegDone_) {
        std::size_t done = 0;
        const int status = mpg123_read(mh, reinterpret_cast<unsigned char*>(destination + filled * channels_),
                                       (frames - filled) * frameBytes, &done);
        filled += done / frameBytes;
        if (status == MPG123_DONE) {
            mpegDone_ = true;
        } else if (status == MPG123_NEW_FORMAT) {
            long rate = 0;
            int channels = 0;
            int encoding = 0;
            mpg123_getformat(mh, &rate, &channels, &encoding);
            if (rate != static_cast<long>(sampleRate_) || channels != static_cast<int>(channels_)) {
                throw AudioFileError(AudioFileError::Kind::readFailed, "the stream changes its format part-way");
            }
        } else if (status != MPG123_OK) {
            throw AudioFileError(AudioFileError::Kind::readFailed, mpg123_strerror(mh));
        }
    }
    return filled;
}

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
    if ((format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        sf_close(handle_->file);
        handle_->file = nullptr;
        openMpeg(path);
    }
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
    return nameOf(format_ & SF_FORMAT_TYPEMASK) + ", " + nameOf(format_ & SF_FORMAT_SUBMASK) + ", " + rate + " Hz, " +
           std::to_string(channels_) + " ch";
}

std::size_t AudioFileReader::readInterleaved(float* destination, std::size_t frames) {
    if (frames == 0) return 0;
    if (handle_->mpeg) {
        const std::size_t got = readMpeg(destination, frames);
        position_ += static_cast<std::int64_t>(got);
        if (got < frames && !atEnd_) {
            atEnd_ = true;
            checkComplete();
        }
        return got;
    }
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
    // container announced (for MP3: counted by a full scan), or that never
    // announced one, was not decoded whole.
    if (!lengthKnown_) {
        throw AudioFileError(AudioFileError::Kind::readFailed, "the audio stream ended without its end marker after " +
                                                                   std::to_string(position_) + " frames");
    }
    if (position_ < length_) {
        throw AudioFileError(
            AudioFileError::Kind::readFailed,
            "the audio stream ended after " + std::to_string(position_) + " of " + std::to_string(length_) + " frames");
    }
}

}  // namespace platform
