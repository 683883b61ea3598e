#pragma once
// Writes captured samples into a recording file: WAV, 32-bit float, mono,
// 16 kHz, the samples exactly as captured (no scaling, clamping or
// resampling; non-finite values as they are). Keeps running signal
// statistics of everything written.
//
// Calls are serialised: one append or finish at a time, in call order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>

#include "capture/analysis/audio_signal_accumulator.h"
#include "platform/audio/audio_file_writer.h"

namespace vantoril::capture {

class AudioFileWriter {
public:
    static constexpr double kSampleRate = 16000.0;

    // Creates the missing parent folders and opens the file for writing
    // (replacing one that exists). Throws the platform's error, and then
    // leaves no file that was not there before.
    explicit AudioFileWriter(const std::filesystem::path& url);
    // Writes into the file at url that the caller has already created and
    // opened for writing as `descriptor`, which the writer takes over (it is
    // closed with the writer, also when this throws). Nothing is created.
    AudioFileWriter(const std::filesystem::path& url, int descriptor);
    ~AudioFileWriter();

    const std::filesystem::path& url() const noexcept { return url_; }

    // Writes the samples at the end of the file and adds them to the
    // statistics. An empty chunk changes nothing, also after finish().
    // After finish(): SpeechEngineError.invalidAudio("Cannot append to a
    // finalized recording"). A failed write throws the platform's error and
    // counts nothing; a chunk is never skipped silently.
    void append(std::span<const float> samples);

    // Closes the file and completes its header; later calls do nothing.
    // Returns false when the header could not be completed (the file is then
    // not a complete recording), true otherwise.
    bool finish() noexcept;

    AudioSignalSummary signalSummary();
    std::int64_t sampleCount();

private:
    std::mutex mutex_;
    std::filesystem::path url_;
    std::unique_ptr<platform::AudioFileWriter> file_;
    bool finishedCleanly_ = true;
    std::int64_t sampleCount_ = 0;
    AudioSignalAccumulator signalAccumulator_;
};

}  // namespace vantoril::capture
