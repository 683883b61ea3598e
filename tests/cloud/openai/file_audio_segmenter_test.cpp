/*
 * Tests how a recording is cut into overlapping pieces for upload. segmentRanges is first checked
 * as pure arithmetic on made-up energy windows; after that the file tests write real WAV files,
 * let prepare analyse and cut them, and read the pieces back. The fixture owns a temporary folder
 * for the sources, while the pieces live in a directory that belongs to the prepared result and
 * goes when removeTemporaryFiles is called. An inotify counter shows that cutting opens the source
 * no more often than a single reader does.
 */
#include "cloud/openai/file_audio_segmenter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "platform/audio/audio_file_reader.h"
#include "platform/audio/audio_file_writer.h"

namespace vantoril::cloud {
namespace {

using file_audio_segmenter::segmentRanges;
using Ranges = std::vector<std::pair<double, double>>;

// Windows every 20 ms over the duration, all equally loud except the quiet centres.
std::vector<OpenAIAudioEnergyWindow> windows(double duration, std::vector<double> quietCentres) {
    // Centres lie at 0.01, 0.03, 0.05 and so on, so a quiet centre must fall on that grid to have
    // an effect: 100.01 is window 5000, whereas 100.0 would match none. The comparison allows 1e-6
    // because the centres are computed in floating point.
    std::vector<OpenAIAudioEnergyWindow> out;
    for (int i = 0; 0.02 * i + 0.01 < duration; ++i) {
        const double centre = 0.02 * i + 0.01;
        bool quiet = false;
        for (double q : quietCentres) quiet = quiet || std::abs(q - centre) < 1e-6;
        out.push_back({centre, quiet ? 0.001 : 0.5});
    }
    return out;
}

void expectRanges(const Ranges& actual, const Ranges& expected) {
    // A fatal check leaves just this helper, not the calling test, but it stops the loop from
    // indexing past the end of the shorter list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 1e-9) << i;
    }
}

// A cut is searched within 15 s of the previous cut plus 105 s, and the overlap is then added on
// both sides. In the first row the cut at 100.01 ends one piece at 100.76 and starts the next at
// 99.26; the next ideal is 205.01, so 212.33 is in reach, and the 87.67 s left fit in one last
// piece. Without windows the ideal point itself is the cut.
TEST(SegmentRangesTest, CutsAtQuietPointsNearTheTarget) {
    const struct {
        const char* name;
        double duration;
        std::vector<OpenAIAudioEnergyWindow> windows;
        double overlap;
        Ranges expected;
    } cases[] = {
        {"quiet windows", 300, windows(300, {100.01, 212.33}), 0.75, {{0, 100.76}, {99.26, 213.08}, {211.58, 300}}},
        {"no windows", 300, {}, 0.75, {{0, 105.75}, {104.25, 210.75}, {209.25, 300}}},
        {"130 s", 130, {}, 0.75, {{0, 105.75}, {104.25, 130}}},
        {"121 s: no cut after D - 15", 121, {}, 0.75, {{0, 105.75}, {104.25, 121}}},
        {"quiet point after D - 15 is ignored", 130, {{100, 0.2}, {118, 0.01}}, 0, {{0, 100}, {100, 130}}},
        {"exactly the maximum", 120, {}, 0.75, {{0, 120}}},
        {"zero overlap abuts", 130, {}, 0, {{0, 105}, {105, 130}}},
        {"tie: nearer the ideal wins", 200, {{95, 0.1}, {104, 0.1}, {112, 0.1}}, 0, {{0, 104}, {104, 200}}},
        {"tie at equal distance: earlier wins", 200, {{100, 0.1}, {110, 0.1}}, 0, {{0, 100}, {100, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same target, maximum and search for all rows, in that order. For 130 s the last
        // allowed cut is thus 115, which is why the quieter window at 118 loses to the one at 100.
        expectRanges(segmentRanges(c.duration, c.windows, 105, 120, 15, c.overlap), c.expected);
    }
}

class SegmenterFileTest : public ::testing::Test {
protected:
    std::filesystem::path folder;
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/cloud-segmenter-XXXXXX";
        folder = ::mkdtemp(pattern);
    }
    // Runs after a failed assertion too, so sources, and pieces written below this folder, do not
    // pile up.
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A loud 440 Hz tone at `rate` with silent 20 ms windows at the given starts.
    std::filesystem::path toneWithGaps(double seconds, double rate, std::uint32_t channels,
                                       std::vector<double> silentStarts) {
        const auto path = folder / "source.wav";
        platform::AudioFileWriter writer(path, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, rate,
                                         channels);
        const auto frames = static_cast<std::size_t>(seconds * rate);
        std::vector<float> samples(frames * channels);
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            bool silent = false;
            // Both edges are moved back by 1e-9 so that rounding in t cannot shift the gap by a
            // frame: the frame at s is silent and the one at s + 0.02 is loud again.
            for (double s : silentStarts) silent = silent || (t >= s - 1e-9 && t < s + 0.02 - 1e-9);
            const float value = silent ? 0.0f : static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
            // The channels carry the same value, so averaging them to mono leaves the level of the
            // tone as it was.
            for (std::uint32_t c = 0; c < channels; ++c) samples[i * channels + c] = value;
        }
        writer.writeInterleaved(samples.data(), frames);
        // Closed before the path is handed out, so that a reader finds a finished file.
        writer.close();
        return path;
    }

    // A tenth of the default lengths 105, 120, 15 and 0.75, so sources of 30 or 60 s already need
    // several cuts and the tests stay quick.
    static OpenAIConfiguration smallPieces() {
        OpenAIConfigurationInput input;
        input.fileSegmentTargetDuration = 10.5;
        input.fileSegmentMaximumDuration = 12;
        input.fileSegmentBoundarySearchDuration = 1.5;
        input.fileSegmentOverlapDuration = 0.075;
        return OpenAIConfiguration(input);
    }
};

// The gaps start at 10.0 and 21.22, so their windows are centred at 10.01 and 21.23. With 0.075 s
// of overlap on each side the first cut gives an end of 10.085 and a start of 9.935, the second
// 21.305 and 21.155.
TEST_F(SegmenterFileTest, WritesMono16kPiecesAtTheQuietPointsIntoAPrivateFolder) {
    const auto source = toneWithGaps(30, 48000, 2, {10.0, 21.22});
    const auto prepared = file_audio_segmenter::prepare(source, 30, smallPieces());
    ASSERT_TRUE(prepared.temporaryDirectory);
    ASSERT_TRUE(prepared.preparationTime);
    struct stat info {};
    ASSERT_EQ(::stat(prepared.temporaryDirectory->c_str(), &info), 0);
    // Masking with 0777 drops the file type bits; what remains must grant access to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const Ranges expected = {{0, 10.085}, {9.935, 21.305}, {21.155, 30}};
    ASSERT_EQ(prepared.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& segment = prepared.segments[i];
        EXPECT_EQ(segment.audioURL.filename(), "segment-00" + std::to_string(i) + ".wav");
        EXPECT_NEAR(segment.sourceStartTime, expected[i].first, 1e-6);
        EXPECT_NEAR(segment.sourceEndTime, expected[i].second, 1e-6);
        platform::AudioFileReader piece(segment.audioURL);
        EXPECT_EQ(piece.sampleRate(), 16000);
        EXPECT_EQ(piece.channelCount(), 1u);
        // Allows 32 frames of difference at 16 kHz, since the length is counted in frames after
        // resampling.
        EXPECT_NEAR(static_cast<double>(piece.length()) / 16000, expected[i].second - expected[i].first, 0.002);
    }
    prepared.removeTemporaryFiles();
    // The second call must do nothing: the directory is already gone, and cleaning up twice is
    // allowed.
    prepared.removeTemporaryFiles();
    EXPECT_FALSE(std::filesystem::exists(*prepared.temporaryDirectory));
    // The source lies outside the temporary directory, and cleaning up must never reach it.
    EXPECT_TRUE(std::filesystem::exists(source));
}

// Counts the times a file is opened while it is watched.
class OpenCounter {
public:
    explicit OpenCounter(const std::filesystem::path& file) {
        // Non-blocking, so that read fails once the queue is empty and opens() can return instead
        // of waiting for another event.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Closes are watched too: identical events in a row would be merged into one.
        ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() { ::close(fd_); }
    // Reading takes the events out of the queue, so a call counts the opens since the previous
    // call, not since the watch began.
    int opens() {
        int count = 0;
        alignas(inotify_event) char buffer[4096];
        while (true) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return count;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                count += (event->mask & IN_OPEN) != 0;
                // Events vary in length: the next one begins after the header and the len bytes of
                // name that follow it.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int fd_ = -1;
};

// Cutting reads the source once, however many pieces it makes, and the
// pieces hold the source's audio at their places.
TEST_F(SegmenterFileTest, CuttingReadsTheSourceOnce) {
    const auto source = toneWithGaps(60, 16000, 1, {10.0, 21.22, 32.0, 43.5});
    OpenCounter reading(source);
    { platform::AudioFileReader once(source); }
    // One reader may open the file more than once, so its count is measured as the yardstick
    // instead of assuming 1. This call also empties the queue for the check after prepare.
    const int opensPerRead = reading.opens();
    ASSERT_GT(opensPerRead, 0);

    const auto prepared = file_audio_segmenter::prepare(source, 60, smallPieces());
    // The four gaps are all within reach of their ideal points, so at least five pieces must come
    // out.
    ASSERT_GE(prepared.segments.size(), 5u);
    EXPECT_EQ(reading.opens(), opensPerRead);

    // Each piece is the source's samples from its start time on (the source
    // is at 16 kHz already, so only the resampler's rounding differs).
    platform::AudioFileReader whole(source);
    std::vector<float> original(static_cast<std::size_t>(whole.length()));
    whole.readInterleaved(original.data(), original.size());
    for (const auto& segment : prepared.segments) {
        SCOPED_TRACE(segment.sourceStartTime);
        platform::AudioFileReader piece(segment.audioURL);
        std::vector<float> samples(static_cast<std::size_t>(piece.length()));
        piece.readInterleaved(samples.data(), samples.size());
        // Rounds instead of truncating, because a product such as 9.935 * 16000 may land just
        // below the whole frame and would then point one frame too early.
        const auto first = static_cast<std::size_t>(std::llround(segment.sourceStartTime * 16000));
        ASSERT_NEAR(static_cast<double>(samples.size()), (segment.sourceEndTime - segment.sourceStartTime) * 16000, 2);
        double worst = 0;
        // Leaves out 100 samples, or 6.25 ms, at both ends of the piece and stops at the end of
        // the original.
        for (std::size_t i = 100; i + 100 < samples.size() && first + i < original.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::abs(samples[i] - original[first + i])));
        }
        // Tight enough to notice a piece that starts one frame off: at 440 Hz and amplitude 0.5,
        // neighbouring samples differ by up to about 0.086.
        EXPECT_LT(worst, 0.01);
    }
    prepared.removeTemporaryFiles();
}

TEST_F(SegmenterFileTest, ShortSmallFilesAreSentUnchanged) {
    const auto source = toneWithGaps(2, 16000, 1, {});
    // Both ways of preparing must take the shortcut: the single segment points at the source
    // itself, without a temporary directory or preparation time. removeTemporaryFiles then has
    // nothing of its own to delete and must leave the source alone.
    for (const auto& prepared : {file_audio_segmenter::prepare(source, 2, smallPieces()),
                                 file_audio_segmenter::prepareSingleUpload(source, 2)}) {
        ASSERT_EQ(prepared.segments.size(), 1u);
        EXPECT_EQ(prepared.segments[0].audioURL, source);
        EXPECT_EQ(prepared.segments[0].sourceEndTime, 2);
        EXPECT_FALSE(prepared.temporaryDirectory);
        EXPECT_FALSE(prepared.preparationTime);
        prepared.removeTemporaryFiles();
        EXPECT_TRUE(std::filesystem::exists(source));
    }
}

TEST_F(SegmenterFileTest, EnergyWindowsRunAcrossBlocksAndKeepAShortLastWindow) {
    const auto source = toneWithGaps(1.005, 16000, 1, {0.5});
    const auto energy = file_audio_segmenter::analyzeEnergy(source);
    // At 16 kHz a window holds 320 frames, so one second gives 50 windows and the rest of the file
    // gives the 51st.
    ASSERT_EQ(energy.size(), 51u);
    EXPECT_NEAR(energy[25].centerTime, 0.51, 1e-9);
    EXPECT_NEAR(energy[25].rootMeanSquare, 0, 1e-4);
    // The RMS of a sine is its amplitude over the square root of two, about 0.354 here. A window
    // holds 8.8 periods, not a whole number, hence the wider tolerance.
    EXPECT_NEAR(energy[24].rootMeanSquare, 0.5 / std::sqrt(2.0), 0.01);
    // The last 80 frames (about 5 ms) still make a window.
    EXPECT_NEAR(energy.back().centerTime, 1.0025, 1e-4);
}

}  // namespace
}  // namespace vantoril::cloud
