/*
 * Streams an audio file through a loudness meter and a resampler side by side, so that one pass
 * both finds the quiet cut points and writes the pieces. The meter feeds windows to the planner,
 * which settles cuts in time order; the writer asks the planner which spans are final, writes the
 * matching audio and forgets what no remaining span needs. The planner works in source seconds,
 * the writer in 16 kHz output frames. At the end of input the meter is flushed first, then the
 * planner is finished, and the last write follows.
 */
#include "cloud/openai/file_audio_segmenter.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "base/value/uuid.h"
#include "cloud/openai/service_client.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"
#include "platform/audio/resampler.h"

namespace vantoril::cloud {

namespace {

constexpr std::size_t kReadBlockFrames = 32768;
constexpr double kOutputRate = 16000;
constexpr double kWindowSeconds = 0.02;

using Kind = OpenAIFileAudioSegmentationError::Kind;

const char* describe(Kind kind) {
    switch (kind) {
        case Kind::unsupportedAudio: return "OpenAI cloud chunking could not decode this audio format";
        case Kind::conversionFailed: return "OpenAI cloud chunking could not convert this audio";
        case Kind::segmentTooLarge: return "OpenAI cloud chunking produced a segment larger than 25 MB";
    }
    return "";
}

// A fresh folder only we can enter; mkdir fails rather than reuse anything already there.
std::filesystem::path makePrivateFolder() {
    const auto folder =
        std::filesystem::temp_directory_path() / ("Vantoril-OpenAI-" + base::UUID::random().uuidString());
    if (::mkdir(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("Could not create the temporary upload folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    return folder;
}

void checkPieceSize(const std::filesystem::path& piece) {
    std::error_code error;
    const auto size = std::filesystem::file_size(piece, error);
    if (!error && size > kMaximumUploadBytes) throw OpenAIFileAudioSegmentationError(Kind::segmentTooLarge);
}

platform::AudioFileReader openSource(const std::filesystem::path& source) {
    platform::AudioFileReader reader(source);
    // The negated comparison also rejects a not-a-number rate. Both the rate and the channel count
    // are used as divisors later, so neither may be zero.
    if (!(reader.sampleRate() > 0) || reader.channelCount() == 0) {
        throw OpenAIFileAudioSegmentationError(Kind::unsupportedAudio);
    }
    return reader;
}

// Hands every block of the file, interleaved, to `use` until the end.
template <class Use>
void forEachBlock(platform::AudioFileReader& reader, Use&& use) {
    std::vector<float> block(kReadBlockFrames * reader.channelCount());
    while (const std::size_t got = reader.readInterleaved(block.data(), kReadBlockFrames)) use(block.data(), got);
}

// The mean power over all channels in 20 ms windows, as the frames stream by;
// a short last window still counts.
class EnergyMeter {
public:
    // At 44.1 kHz a window is 882 frames. The floor of one frame matters at very low rates, where
    // rounding gives zero and the count in add would never equal it.
    EnergyMeter(double rate, std::uint32_t channels)
        : rate_(rate),
          channels_(channels),
          windowFrames_(std::max<std::int64_t>(1, std::llround(rate * kWindowSeconds))) {}

    template <class Emit>
    void add(const float* frames, std::size_t count, Emit&& emit) {
        for (std::size_t i = 0; i < count; ++i) {
            double e = 0;
            for (std::uint32_t c = 0; c < channels_; ++c) {
                const double sample = frames[i * channels_ + c];
                e += sample * sample;
            }
            // Power is averaged over the channels before any mixing, so a stereo sound in opposite
            // phase still counts as loud although it would cancel in the mono mix.
            energy_ += e / channels_;
            if (++inWindow_ == windowFrames_) close(emit);
        }
    }

    template <class Emit>
    void finish(Emit&& emit) {
        if (inWindow_ > 0) close(emit);
    }

private:
    template <class Emit>
    void close(Emit& emit) {
        // The centre comes from the frames actually gathered, so a short last window gets its own
        // middle. At 48 kHz the first full window has 960 frames and its centre is 480 / 48000 =
        // 0.01 s.
        emit(OpenAIAudioEnergyWindow{static_cast<double>(windowStart_ + inWindow_ / 2) / rate_,
                                     std::sqrt(energy_ / static_cast<double>(inWindow_))});
        windowStart_ += inWindow_;
        inWindow_ = 0;
        energy_ = 0;
    }

    double rate_;
    std::uint32_t channels_;
    std::int64_t windowFrames_;
    std::int64_t windowStart_ = 0;
    std::int64_t inWindow_ = 0;
    double energy_ = 0;
};

// Chooses the cuts while the loudness windows arrive in time order. A cut is
// settled as soon as a window past its search span has arrived (or the
// windows have ended), so the pieces before it can be written while the file
// is still being read.
class CutPlanner {
public:
    // A window is considered for a cut only if at least minimumPiece_ lies on both sides of it: 15
    // s for a maximum of 120, 10 s for a maximum of 30. Audio that already fits the maximum
    // becomes one piece at once.
    CutPlanner(double duration, double target, double maximum, double search)
        : duration_(duration),
          target_(target),
          maximum_(maximum),
          search_(search),
          minimumPiece_(std::min(maximum / 3, 15.0)),
          cutLimit_(duration - minimumPiece_) {
        if (maximum >= duration) end();
    }

    void add(const OpenAIAudioEnergyWindow& window) {
        if (done_) return;
        windows_.push_back(window);
        decide(false);
    }
    void finish() { decide(true); }

    // Piece k exists once its start is settled; its span once its end is too.
    bool exists(std::size_t k) const { return done_ ? k + 1 < cuts_.size() : k < cuts_.size(); }
    // Entry k + 1 is where piece k nominally ends. While planning, cuts_ of {0, 100} means piece 0
    // is settled and piece 1 has only a start; once done, the last entry is the duration and
    // starts no piece.
    bool settled(std::size_t k) const { return k + 1 < cuts_.size(); }
    // With a cut at 100 and an overlap of 0.75, piece 0 ends at 100.75 and piece 1 starts at
    // 99.25, so they share 1.5 s.
    double start(std::size_t k, double overlap) const { return k == 0 ? 0.0 : std::max(cuts_[k] - overlap, 0.0); }
    double end(std::size_t k, double overlap) const {
        return done_ && k + 2 == cuts_.size() ? duration_ : std::min(cuts_[k + 1] + overlap, duration_);
    }
    const std::vector<double>& cuts() const { return cuts_; }

private:
    void decide(bool windowsEnded) {
        while (!done_) {
            const double start = cuts_.back();
            // For 300 s of audio with target 105, maximum 120 and search 15, the first cut is
            // sought from 90 to 120. If it lands at 100, the next span is 190 to 220; a cut there
            // at 210 leaves 90 s, which becomes the last piece.
            const double ideal = std::min(start + target_, cutLimit_);
            const double lo = std::max(start + minimumPiece_, ideal - search_);
            const double hi = std::min({ideal + search_, start + maximum_, cutLimit_});
            // A later window could still fall inside the span.
            if (!windowsEnded && (windows_.empty() || windows_.back().centerTime <= hi)) return;
            const OpenAIAudioEnergyWindow* best = nullptr;
            for (const auto& window : windows_) {
                if (window.centerTime < lo || window.centerTime > hi) continue;
                // The quietest window wins. Among equally quiet ones, as in digital silence, the
                // one nearer the ideal wins, and at equal distance the earlier one stays.
                if (!best || window.rootMeanSquare < best->rootMeanSquare ||
                    (window.rootMeanSquare == best->rootMeanSquare &&
                     std::abs(window.centerTime - ideal) < std::abs(best->centerTime - ideal))) {
                    best = &window;
                }
            }
            const double cut = best ? best->centerTime : std::min(hi, ideal);
            // A cut must move forward; otherwise the same span would be tried again without end,
            // so the rest is made one piece.
            if (cut <= start) return end();
            cuts_.push_back(cut);
            if (duration_ - cut <= maximum_) return end();
            // Every later span lies after this cut.
            windows_.erase(windows_.begin(),
                           std::find_if(windows_.begin(), windows_.end(),
                                        [cut](const OpenAIAudioEnergyWindow& w) { return w.centerTime > cut; }));
        }
    }
    void end() {
        done_ = true;
        cuts_.push_back(duration_);
        windows_.clear();
    }

    double duration_, target_, maximum_, search_, minimumPiece_, cutLimit_;
    std::vector<double> cuts_{0.0};
    std::vector<OpenAIAudioEnergyWindow> windows_;
    bool done_ = false;
};

std::int64_t outputFrame(double seconds) { return std::llround(seconds * kOutputRate); }

// Reads the source once: measures its loudness for the planner, mixes it to
// mono and resamples it to 16 kHz, and writes each piece (a 16-bit WAV) as
// soon as its span is settled and its audio has arrived. Only the audio from
// the start of the earliest unwritten piece is kept.
class PieceWriter {
public:
    PieceWriter(std::filesystem::path folder, CutPlanner& planner, double overlap,
                std::function<std::string(std::size_t)> name)
        : folder_(std::move(folder)), planner_(planner), overlap_(overlap), name_(std::move(name)) {}

    std::vector<OpenAIUploadSegment> run(const std::filesystem::path& source) {
        auto reader = openSource(source);
        const std::uint32_t channels = reader.channelCount();
        EnergyMeter meter(reader.sampleRate(), channels);
        platform::Resampler resampler(reader.sampleRate(), kOutputRate);
        const auto plan = [this](const OpenAIAudioEnergyWindow& window) { planner_.add(window); };
        std::vector<float> mono;
        std::vector<float> out;
        forEachBlock(reader, [&](const float* frames, std::size_t count) {
            // Metering comes first so that a cut settled by this block can be used by the write
            // that ends the same block.
            meter.add(frames, count, plan);
            mono.assign(count, 0.0f);
            for (std::size_t i = 0; i < count; ++i) {
                float sum = 0;
                for (std::uint32_t c = 0; c < channels; ++c) sum += frames[i * channels + c];
                mono[i] = sum / static_cast<float>(channels);
            }
            out.clear();
            resampler.process(mono, out);
            take(out);
            write(false);
        });
        // The last short window must reach the planner before it is finished, and the resampler's
        // remaining samples must be in audio_ before the final write, which takes produced_ as the
        // end of the audio.
        meter.finish(plan);
        planner_.finish();
        out.clear();
        resampler.finish(out);
        take(out);
        write(true);
        return std::move(segments_);
    }

private:
    void take(const std::vector<float>& samples) {
        audio_.insert(audio_.end(), samples.begin(), samples.end());
        // Counts the frames dropped by forget as well, so audio_ covers frames audioStart_ up to
        // produced_.
        produced_ += static_cast<std::int64_t>(samples.size());
    }

    // Handles settled pieces in order and may leave one open across calls: a piece is opened once
    // its end is known, filled as far as the audio reaches, and resumed at written_ on the next
    // block. Only one file is open at a time, even where overlapping pieces share audio.
    void write(bool atEnd) {
        while (planner_.settled(next_)) {
            std::int64_t last = outputFrame(planner_.end(next_, overlap_));
            // The caller's duration may be slightly longer than the decoded audio. With 10 s
            // claimed the end is frame 160000; if only 159990 arrived, the end becomes 159990,
            // since waiting for the other ten would leave the piece open and out of segments_.
            if (atEnd) last = std::min(last, produced_);
            if (!piece_) {
                const auto path = folder_ / name_(next_);
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0) {
                    throw std::filesystem::filesystem_error("Could not create an upload piece", path,
                                                            std::error_code(errno, std::generic_category()));
                }
                piece_.emplace(fd, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, kOutputRate, 1);
                piecePath_ = path;
                // Steps back behind the previous piece's end to repeat the overlap: after an end
                // at 100.75 s, frame 1612000, a start at 99.25 s is frame 1588000. Capping at last
                // keeps the position from passing a shortened end.
                written_ = std::min(outputFrame(planner_.start(next_, overlap_)), last);
            }
            const std::int64_t upto = std::min(last, produced_);
            if (upto > written_) {
                piece_->writeInterleaved(audio_.data() + (written_ - audioStart_),
                                         static_cast<std::size_t>(upto - written_));
                written_ = upto;
            }
            if (written_ < last) break;  // its audio has not all arrived yet
            piece_->close();
            piece_.reset();
            checkPieceSize(piecePath_);
            segments_.push_back({piecePath_, planner_.start(next_, overlap_), planner_.end(next_, overlap_)});
            ++next_;
        }
        forget();
    }

    // Drops the audio no piece still needs: before the open piece's position
    // and before the start of the pieces not yet begun.
    void forget() {
        // Piece 0 exists from the start at time 0, so all audio is held until the first cut is
        // settled. After that, the piece following the last settled cut holds back the audio from
        // its own start, overlap included.
        std::int64_t keep = piece_ ? written_ : produced_;
        // Each piece settled but not yet begun needs its audio from its start.
        for (std::size_t k = piece_ ? next_ + 1 : next_; planner_.exists(k); ++k) {
            keep = std::min(keep, outputFrame(planner_.start(k, overlap_)));
        }
        const std::int64_t drop = std::max<std::int64_t>(0, keep - audioStart_);
        // Compacting only when at least half is dead keeps the cost linear.
        if (drop > 0 && static_cast<std::size_t>(drop) * 2 >= audio_.size()) {
            audio_.erase(audio_.begin(), audio_.begin() + drop);
            audioStart_ += drop;
        }
    }

    std::filesystem::path folder_;
    CutPlanner& planner_;
    double overlap_;
    std::function<std::string(std::size_t)> name_;
    std::vector<float> audio_;  // 16 kHz mono from frame audioStart_ on
    std::int64_t audioStart_ = 0;
    std::int64_t produced_ = 0;
    std::size_t next_ = 0;  // the first piece not yet complete
    std::optional<platform::AudioFileWriter> piece_;
    std::filesystem::path piecePath_;
    std::int64_t written_ = 0;
    std::vector<OpenAIUploadSegment> segments_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

OpenAIPreparedFileAudio writePieces(const std::filesystem::path& audio, CutPlanner& planner, double overlap,
                                    std::function<std::string(std::size_t)> name) {
    const auto started = std::chrono::steady_clock::now();
    OpenAIPreparedFileAudio prepared;
    // Stored before the try so that the handler can find the folder; on success the caller takes
    // over the duty to remove it.
    prepared.temporaryDirectory = makePrivateFolder();
    try {
        prepared.segments = PieceWriter(*prepared.temporaryDirectory, planner, overlap, std::move(name)).run(audio);
    } catch (...) {
        prepared.removeTemporaryFiles();
        throw;
    }
    prepared.preparationTime = secondsSince(started);
    return prepared;
}

}  // namespace

OpenAIFileAudioSegmentationError::OpenAIFileAudioSegmentationError(Kind kind)
    : base::Error("VantorilOpenAI.OpenAIFileAudioSegmentationError", "", static_cast<int>(kind), describe(kind)),
      kind_(kind) {}

void OpenAIPreparedFileAudio::removeTemporaryFiles() const noexcept {
    if (!temporaryDirectory) return;
    std::error_code ignored;
    std::filesystem::remove_all(*temporaryDirectory, ignored);
}

namespace file_audio_segmenter {

// Runs the planner over windows already collected, without touching audio. They must be in time
// order, since decide stops waiting at the first one past the span.
std::vector<std::pair<double, double>> segmentRanges(double duration,
                                                     const std::vector<OpenAIAudioEnergyWindow>& windows, double target,
                                                     double maximum, double search, double overlap) {
    CutPlanner planner(duration, target, maximum, search);
    for (const auto& window : windows) planner.add(window);
    planner.finish();
    std::vector<std::pair<double, double>> ranges;
    for (std::size_t k = 0; planner.exists(k); ++k)
        ranges.emplace_back(planner.start(k, overlap), planner.end(k, overlap));
    return ranges;
}

std::vector<OpenAIAudioEnergyWindow> analyzeEnergy(const std::filesystem::path& audio) {
    auto reader = openSource(audio);
    EnergyMeter meter(reader.sampleRate(), reader.channelCount());
    std::vector<OpenAIAudioEnergyWindow> windows;
    const auto keep = [&](const OpenAIAudioEnergyWindow& window) { windows.push_back(window); };
    forEachBlock(reader, [&](const float* frames, std::size_t count) { meter.add(frames, count, keep); });
    meter.finish(keep);
    return windows;
}

OpenAIPreparedFileAudio prepare(const std::filesystem::path& audio, double duration,
                                const OpenAIConfiguration& configuration) {
    const auto size = std::filesystem::file_size(audio);
    // A file exactly as long as the maximum is uploaded as it is. A short file over the size cap
    // gets a one-piece plan and is only re-encoded: 120 s take about 3.84 MB as 16 kHz 16-bit
    // mono.
    if (!(configuration.fileSegmentMaximumDuration() < duration) && size <= kMaximumUploadBytes) {
        return {{{audio, 0.0, duration}}, std::nullopt, std::nullopt};
    }
    CutPlanner planner(duration, configuration.fileSegmentTargetDuration(), configuration.fileSegmentMaximumDuration(),
                       configuration.fileSegmentBoundarySearchDuration());
    return writePieces(audio, planner, configuration.fileSegmentOverlapDuration(), [](std::size_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "segment-%03zu.wav", i);
        return std::string(name);
    });
}

// The rewritten file can still exceed the cap, as it grows by 32,000 bytes per second of audio;
// segmentTooLarge is then thrown and the folder removed.
OpenAIPreparedFileAudio prepareSingleUpload(const std::filesystem::path& audio, double duration) {
    const auto size = std::filesystem::file_size(audio);
    if (size <= kMaximumUploadBytes) return {{{audio, 0.0, duration}}, std::nullopt, std::nullopt};
    // A planner whose longest piece is unbounded never cuts.
    CutPlanner whole(duration, duration, std::numeric_limits<double>::infinity(), 0);
    return writePieces(audio, whole, 0, [](std::size_t) { return std::string("upload.wav"); });
}

}  // namespace file_audio_segmenter
}  // namespace vantoril::cloud
