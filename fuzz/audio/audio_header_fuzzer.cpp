// Feeds arbitrary bytes to the audio file reader as a file, reads what it
// accepts to the end and converts it to mono at 16 kHz the way the package
// does. Any crash, sanitizer report, hang or exception other than the
// reader's AudioFileError is a bug: hostile files must fail cleanly, within
// the reader's limits on rates, channels and memory.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ossavin/shared/mono_file_decoding.h"
#include "platform/audio/audio_file_error.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/resampler.h"

namespace {

// One in-memory regular file for every input, reached through its /proc path.
struct InputFile {
    InputFile() : fd(::memfd_create("audio-input", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {}
    bool write(const std::uint8_t* data, std::size_t size) const {
        if (::ftruncate(fd, 0) != 0) return false;
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    int fd;
    std::string path;
};

// Stops a decode that a few bytes describe as hours of audio (a FLAC block
// of one repeated value, say): the fuzzer looks for faults, not long files.
constexpr std::int64_t kMaxFramesPerInput = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const InputFile file;
    if (file.fd < 0 || !file.write(data, size)) return 0;
    try {
        platform::AudioFileReader reader(file.path);
        if (reader.sampleRate() < platform::AudioFileReader::minimumSampleRate ||
            reader.sampleRate() > platform::AudioFileReader::maximumSampleRate || reader.channelCount() < 1 ||
            reader.channelCount() > platform::AudioFileReader::maximumChannelCount) {
            __builtin_trap();  // the limits let a header through
        }
        (void)reader.formatDescription();
        platform::Resampler resampler(reader.sampleRate(), 16000.0, platform::ResamplerQuality::high);
        std::vector<float> output;
        std::int64_t frames = 0;
        ossavin::decodeMonoFile(
            reader, reader.sampleRate() == 16000.0 ? nullptr : &resampler, 4096, output,
            [&](std::vector<float>& samples) {
                frames += static_cast<std::int64_t>(samples.size());
                samples.clear();
                if (frames > kMaxFramesPerInput)
                    throw platform::AudioFileError(platform::AudioFileError::Kind::readFailed, "fuzzer frame budget");
            },
            ossavin::PartialRead::keepRead);
    } catch (const platform::AudioFileError&) {}
    return 0;
}
