/*
 * Puts one platform WAV writer behind a mutex, so that appending, finishing and reading the totals
 * may come from different threads. The constructors open file_, append feeds the file first and
 * the totals after it, and finish closes and drops file_. From then on the empty file_ marks the
 * recording as finalized, while the count and the statistics stay readable.
 */
#include "capture/recording/audio_file_writer.h"

#include <system_error>

#include "base/fs/files.h"
#include "core/engines/speech_engine_error.h"

namespace vantoril::capture {

AudioFileWriter::AudioFileWriter(const std::filesystem::path& url) : url_(url) {
    if (url.has_parent_path()) base::fs::createDirectories(url.parent_path());
    std::error_code error;
    // Must be asked before the file is opened: afterwards a new file and a replaced one look the
    // same. The link itself is checked, so a dangling link counts as already there.
    const bool existed = std::filesystem::exists(std::filesystem::symlink_status(url, error));
    try {
        file_ = std::make_unique<platform::AudioFileWriter>(url, platform::AudioContainer::wav,
                                                            platform::AudioEncoding::float32, kSampleRate, 1);
    } catch (...) {
        // A file begun on a full disk holds not even its header: left in the
        // recordings folder, the next start would adopt it as an interrupted
        // recording.
        if (!existed) std::filesystem::remove(url, error);
        throw;
    }
}

AudioFileWriter::AudioFileWriter(const std::filesystem::path& url, int descriptor) : url_(url) {
    file_ = std::make_unique<platform::AudioFileWriter>(descriptor, platform::AudioContainer::wav,
                                                        platform::AudioEncoding::float32, kSampleRate, 1);
}

AudioFileWriter::~AudioFileWriter() { finish(); }

void AudioFileWriter::append(std::span<const float> samples) {
    if (samples.empty()) return;
    std::lock_guard lock(mutex_);
    if (!file_) throw core::SpeechEngineError::invalidAudio("Cannot append to a finalized recording");
    file_->writeInterleaved(samples.data(), samples.size());
    // Not reached when the write throws, so the count and the statistics cover the same samples.
    sampleCount_ += static_cast<std::int64_t>(samples.size());
    signalAccumulator_.append(samples);
}

bool AudioFileWriter::finish() noexcept {
    std::lock_guard lock(mutex_);
    if (file_) {
        try {
            file_->close();
        } catch (...) {
            finishedCleanly_ = false;
        }
        // Dropped even after a failed close, so a second call, such as the destructor's, does not
        // close again; finishedCleanly_ keeps the first outcome.
        file_.reset();
    }
    return finishedCleanly_;
}

AudioSignalSummary AudioFileWriter::signalSummary() {
    std::lock_guard lock(mutex_);
    return signalAccumulator_.summary(kSampleRate);
}

std::int64_t AudioFileWriter::sampleCount() {
    std::lock_guard lock(mutex_);
    return sampleCount_;
}

}  // namespace vantoril::capture
