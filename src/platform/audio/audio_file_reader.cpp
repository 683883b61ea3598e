#include "platform/audio/audio_file_reader.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

namespace platform {

struct AudioFileReader::Handle {
    // The file, opened once; both decoders read through this descriptor, so
    // the file that was checked is the file that is decoded.
    int fd = -1;
    SNDFILE* file = nullptr;
    // MPEG audio is decoded with libmpg123 directly: through libsndfile its
    // length is an estimate and reads stop there, which cuts off VBR files
    // that carry no length header.
    mpg123_handle* mpeg = nullptr;
    ~Handle() {
        if (file) sf_close(file);
        if (mpeg) mpg123_delete(mpeg);
        if (fd >= 0) ::close(fd);
    }
};

namespace {

void initializeMpg123() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
}

AudioFileError openError(const std::string& detail) { return AudioFileError(AudioFileError::Kind::openFailed, detail); }
AudioFileError readError(const std::string& detail) { return AudioFileError(AudioFileError::Kind::readFailed, detail); }

// Opens a regular file for reading without blocking: a FIFO opened for
// reading waits for a writer, so the type is checked on the open descriptor
// before anything reads from it.
int openRegularFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) throw openError(std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw openError("not a regular file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Rates come from integer header fields in every container read here.
void checkLimits(long long rate, long long channels) {
    if (rate < static_cast<long long>(AudioFileReader::minimumSampleRate) ||
        rate > static_cast<long long>(AudioFileReader::maximumSampleRate)) {
        throw openError("the sample rate " + std::to_string(rate) + " Hz is outside " +
                        std::to_string(static_cast<long long>(AudioFileReader::minimumSampleRate)) + " to " +
                        std::to_string(static_cast<long long>(AudioFileReader::maximumSampleRate)) + " Hz");
    }
    if (channels < 1 || channels > AudioFileReader::maximumChannelCount) {
        throw openError("the channel count " + std::to_string(channels) + " is outside 1 to " +
                        std::to_string(AudioFileReader::maximumChannelCount));
    }
}

// Bytes of one sample of the PCM encodings whose data size gives the frame
// count; 0 for compressed encodings.
int bytesPerSample(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// libsndfile shortens a data chunk that claims more bytes than the file
// holds and only notes it in its log ("data : 32000 (should be 16000)", for
// AIFF "SSND : ..."). Returns the frames the header announced when it did.
std::optional<std::int64_t> announcedFrames(SNDFILE* file, int format, int channels) {
    const int sampleBytes = bytesPerSample(format);
    if (sampleBytes == 0) return std::nullopt;
    std::string log(16384, '\0');
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    std::istringstream lines(log.c_str());
    for (std::string line; std::getline(lines, line);) {
        unsigned long long claimed = 0;
        unsigned long long present = 0;
        char marker[8] = {};
        if (std::sscanf(line.c_str(), " %4s : %llu (should be %llu)", marker, &claimed, &present) != 3) continue;
        const bool aiff = std::strcmp(marker, "SSND") == 0;
        if (!aiff && std::strcmp(marker, "data") != 0) continue;
        // 0xFFFFFFFF is what writers put there when they stream without
        // knowing the length: no announcement at all.
        if (claimed <= present || claimed == 0xFFFFFFFFull) return std::nullopt;
        // An AIFF sound chunk starts with its offset and block size.
        if (aiff) claimed = claimed >= 8 ? claimed - 8 : 0;
        return static_cast<std::int64_t>(claimed / (static_cast<unsigned long long>(sampleBytes) * channels));
    }
    return std::nullopt;
}

}  // namespace

void AudioFileReader::openMpeg() {
    initializeMpg123();
    if (::lseek(handle_->fd, 0, SEEK_SET) != 0) throw openError(std::strerror(errno));
    int error = MPG123_OK;
    handle_->mpeg = mpg123_new(nullptr, &error);
    if (!handle_->mpeg) throw openError(mpg123_plain_strerror(error));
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
    if (mpg123_open_fd(mh, handle_->fd) != MPG123_OK ||
        mpg123_getformat(mh, &rate, &channels, &encoding) != MPG123_OK || encoding != MPG123_ENC_FLOAT_32 ||
        rate <= 0 || channels <= 0) {
        throw openError(mpg123_strerror(mh));
    }
    checkLimits(rate, channels);
    // Walks the whole stream once so the length is exact, not an estimate.
    if (mpg123_scan(mh) != MPG123_OK) throw openError(mpg123_strerror(mh));
    const off_t length = mpg123_length(mh);
    sampleRate_ = static_cast<double>(rate);
    channels_ = static_cast<std::uint32_t>(channels);
    lengthKnown_ = length >= 0;
    length_ = lengthKnown_ ? static_cast<std::int64_t>(length) : 0;
}

std::size_t AudioFileReader::readMpeg(float* destination, std::size_t frames, std::optional<AudioFileError>& failure) {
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
                failure = readError("the stream changes its format part-way");
                break;
            }
        } else if (status != MPG123_OK) {
            failure = readError(mpg123_strerror(mh));
            break;
        }
    }
    return filled;
}

std::size_t AudioFileReader::readSndfile(float* destination, std::size_t frames,
                                         std::optional<AudioFileError>& failure) {
    const sf_count_t got = sf_readf_float(handle_->file, destination, static_cast<sf_count_t>(frames));
    if (got < 0 || sf_error(handle_->file) != SF_ERR_NO_ERROR) failure = readError(sf_strerror(handle_->file));
    return got < 0 ? 0 : static_cast<std::size_t>(got);
}

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()) {
    handle_->fd = openRegularFile(path);
    SF_INFO info{};
    handle_->file = sf_open_fd(handle_->fd, SFM_READ, &info, SF_FALSE);
    if (!handle_->file) throw openError(sf_strerror(nullptr));
    format_ = info.format;
    if ((format_ & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        sf_close(handle_->file);
        handle_->file = nullptr;
        openMpeg();
        return;
    }
    if (info.samplerate <= 0 || info.channels <= 0) throw openError("the file reports no sample rate or no channels");
    checkLimits(info.samplerate, info.channels);
    sampleRate_ = static_cast<double>(info.samplerate);
    channels_ = static_cast<std::uint32_t>(info.channels);
    // Streams that lack their end marker (a cut-off Ogg file) report the
    // largest count: their length is unknown.
    lengthKnown_ = info.frames >= 0 && info.frames != SF_COUNT_MAX;
    length_ = lengthKnown_ ? static_cast<std::int64_t>(info.frames) : 0;
    if (lengthKnown_) {
        if (auto announced = announcedFrames(handle_->file, format_, info.channels); announced && *announced > length_)
            length_ = *announced;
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
    if (pendingFailure_) throw *pendingFailure_;
    if (frames == 0) return 0;
    std::optional<AudioFileError> failure;
    const std::size_t got =
        handle_->mpeg ? readMpeg(destination, frames, failure) : readSndfile(destination, frames, failure);
    position_ += static_cast<std::int64_t>(got);
    if (!failure && got < frames && !atEnd_) {
        atEnd_ = true;
        failure = incompleteness();
    }
    if (failure) {
        pendingFailure_ = failure;
        if (got == 0) throw *failure;
    }
    return got;
}

std::optional<AudioFileError> AudioFileReader::incompleteness() const {
    // The decoders stop quietly at damage they cannot skip (a lost Ogg page,
    // garbage inside an MP3, a data chunk cut short), so a stream that ends
    // before the length its container announced (for MP3: counted by a full
    // scan), or that never announced one, was not decoded whole.
    if (!lengthKnown_) {
        return readError("the audio stream ended without its end marker after " + std::to_string(position_) +
                         " frames");
    }
    if (position_ < length_) {
        return readError("the audio stream ended after " + std::to_string(position_) + " of " +
                         std::to_string(length_) + " frames");
    }
    return std::nullopt;
}

}  // namespace platform
