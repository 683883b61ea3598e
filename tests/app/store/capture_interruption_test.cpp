// A capture interrupted while it records: the disk of the recordings folder
// fills (a real small file system, full for real), or the input goes away
// (the sound server, the microphone). What was heard is delivered wherever
// it is held, and the user reads what happened and what to do. Each also
// while the stop is already under way.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "capture/errors/capture_error.h"
#include "capture_road_harness.h"
#include "support/common/small_file_system.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using Kind = RecordingPhase::Kind;
using Lost = capture::CaptureError::Kind;

bool contains(const StepLog& log, const std::string& step) {
    return std::find(log.begin(), log.end(), step) != log.end();
}

// Little-endian 32-bit number at `at`.
std::uint32_t readU32(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The WAV at path holds `frames` samples, and its header says exactly that:
// its chunk sizes end where the file ends.
void expectWholeWav(const std::filesystem::path& path, std::int64_t frames) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 44u);
    EXPECT_EQ(readU32(bytes, 4) + 8, bytes.size()) << "the RIFF size";
    const auto data = std::string_view(bytes.data(), bytes.size()).find("data");
    ASSERT_NE(data, std::string_view::npos);
    EXPECT_EQ(data + 8 + readU32(bytes, data + 4), bytes.size()) << "the data size";
    platform::AudioFileReader reader(path);
    EXPECT_EQ(reader.length(), frames);
    std::vector<float> block(4096);
    std::int64_t read = 0;
    for (std::size_t got; (got = reader.readInterleaved(block.data(), block.size())) > 0;)
        read += static_cast<std::int64_t>(got);
    EXPECT_EQ(read, frames);
}

// A dictation kept in memory (transcribed from the kept samples) or a
// meeting held in its recording file alone.
struct Held {
    const char* name;
    core::TranscriptionMode mode;
    bool keepRecordings;
    bool inMemory;
};

const Held kHeld[] = {
    {"dictation, recordings kept", core::TranscriptionMode::dictation, true, true},
    {"dictation, recordings not kept", core::TranscriptionMode::dictation, false, true},
    {"meeting: held in its file alone", core::TranscriptionMode::meeting, true, false},
};

class DiskFill {
public:
    explicit DiskFill(CaptureRoadHarness& road) : road_(road) {
        std::filesystem::create_directories(road.files.directory());
        disk_ = std::make_unique<test_support::SmallFileSystem>(road.files.directory());
    }
    bool mounted() const { return disk_->mounted(); }
    const std::string& whyNot() const { return disk_->whyNot(); }
    bool fill() { return disk_->fill(); }
    void empty() { disk_->empty(); }

    std::string problem() const {
        return "Vantoril cannot write to the Recordings folder " + road_.files.directory().string() +
               ": no space is left on its disk";
    }
    std::string notKept(bool keepRecordings) const {
        return keepRecordings ? problem() +
                                    ", so the recording of this dictation was not kept; free some space on that "
                                    "disk to keep recordings again"
                              : problem() +
                                    ", so this dictation was not written to the file that lets an interrupted "
                                    "dictation be recovered; free some space on that disk so that interrupted "
                                    "dictations can be recovered again";
    }
    std::string failed() const {
        return problem() + "; free some space on that disk, then try again; audio saved to History";
    }
    // What is on the small disk besides the filler.
    std::vector<std::filesystem::path> recordings() const {
        auto found = road_.recordingsOnDisk();
        std::erase(found, road_.files.directory() / ".filler");
        return found;
    }

private:
    CaptureRoadHarness& road_;
    std::unique_ptr<test_support::SmallFileSystem> disk_;
};

// Samples the recording file of the capture in progress holds.
std::int64_t written(CaptureRoadHarness& road) {
    auto pipeline = road.store().captureSession().pipeline;
    return pipeline && pipeline->writer() ? pipeline->writer()->sampleCount() : -1;
}

// The disk fills 0.5 s into a held dictation. Kept in memory, the capture
// goes on, the user learns at once that its recording is not kept, why and
// what to do, and at the release every word is delivered and kept in
// History without a recording, none left on the disk. Held in its file
// alone, the capture fails there with the same cause and remedy, and the
// audio before the fill is kept in History in a whole WAV. Once the disk
// has room again, the next dictation is recorded as before.
TEST(CaptureInterruptionTest, ADiskThatFillsDuringARecordingCostsOnlyTheFileWhereMemoryHoldsTheAudio) {
    for (const Held& held : kHeld) {
        SCOPED_TRACE(held.name);
        CaptureRoadHarness road;
        road.h.preferences.setMode(held.mode);
        road.h.preferences.setKeepRecordings(held.keepRecordings);
        road.build();
        DiskFill disk(road);
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();

        road.store().beginFromHotkey();
        ASSERT_TRUE(road.reach(Kind::recording));
        road.transport.feed(speech(0.5));
        ASSERT_TRUE(road.h.runUntil([&] { return written(road) == 8000; }));
        ASSERT_TRUE(disk.fill());
        road.transport.feed(speech(0.5));
        if (held.inMemory) {
            ASSERT_TRUE(road.h.runUntil([&] { return !road.store().warnings().empty(); }));
            EXPECT_TRUE(road.phaseIs(Kind::recording)) << "the capture goes on";
            EXPECT_EQ(road.store().warnings(), std::vector<std::string>{disk.notKept(held.keepRecordings)});
            road.transport.feed(speech(0.5));
            road.store().endFromHotkey();
            ASSERT_TRUE(road.settleIdle());
            EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
            EXPECT_EQ(road.store().notice(), "Inserted in Editor");
            EXPECT_EQ(road.h.engine->sampleCount(), 24000u) << "every word, also those after the fill";
            ASSERT_EQ(road.history.entries().size(), 1u);
            EXPECT_EQ(road.history.entries()[0].text, "hello from the road");
            EXPECT_FALSE(road.history.entries()[0].recordingPath);
            EXPECT_TRUE(disk.recordings().empty()) << "no partial recording is left behind";
        } else {
            ASSERT_TRUE(
                road.h.runUntil([&] { return road.phaseIs(Kind::failed) && road.history.entries().size() == 1; }));
            EXPECT_EQ(road.phase().message(), disk.failed());
            EXPECT_EQ(road.store().notice(), disk.failed());
            road.store().endFromHotkey();  // the key let go after the failure
            road.h.executor.runUntilIdle();
            EXPECT_TRUE(road.phaseIs(Kind::failed));
            EXPECT_TRUE(road.insertion.texts.empty());
            EXPECT_EQ(road.transport.stops, 1);
            ASSERT_EQ(road.history.entries().size(), 1u);
            const auto& entry = road.history.entries()[0];
            EXPECT_TRUE(entry.text.empty());
            ASSERT_TRUE(entry.recordingPath);
            expectWholeWav(*entry.recordingPath, 8000);
        }
        for (const auto& told : road.store().warnings()) EXPECT_EQ(told.find("System error"), std::string::npos);

        // The user frees space and dictates again.
        disk.empty();
        road.h.preferences.setMode(core::TranscriptionMode::dictation);
        road.recordAndStop(speech());
        ASSERT_TRUE(road.settleIdle());
        EXPECT_TRUE(road.store().warnings().empty()) << "the folder takes recordings again";
        const auto& last = road.history.entries().front();
        EXPECT_EQ(last.text, "hello from the road");
        EXPECT_EQ(last.recordingPath.has_value(), held.keepRecordings);
        if (last.recordingPath) expectWholeWav(*last.recordingPath, 16000);
    }
}

// The disk fills while the release's stop is under way (the device still
// stopping hears the last words): the failed write is handled once, by
// the stop. Kept in memory, every word is delivered; held in its file
// alone, the capture fails with the folder's cause and its audio is kept
// once in History in a whole WAV, with no late transcript beside it.
TEST(CaptureInterruptionTest, ADiskThatFillsWhileTheStopIsUnderWayIsHandledOnceByTheStop) {
    for (const Held& held : kHeld) {
        SCOPED_TRACE(held.name);
        CaptureRoadHarness road;
        road.h.preferences.setMode(held.mode);
        road.h.preferences.setKeepRecordings(held.keepRecordings);
        road.build();
        DiskFill disk(road);
        if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();

        road.store().beginFromHotkey();
        ASSERT_TRUE(road.reach(Kind::recording));
        road.transport.feed(speech(0.5));
        ASSERT_TRUE(road.h.runUntil([&] { return written(road) == 8000; }));
        road.transport.stopGate->store(false);
        road.store().endFromHotkey();
        ASSERT_TRUE(road.h.runUntil([&] { return road.transport.stops == 1; }));
        EXPECT_TRUE(road.phaseIs(Kind::finalizing));
        ASSERT_TRUE(disk.fill());
        road.transport.feed(speech(0.5));
        auto pipeline = road.store().captureSession().pipeline;
        ASSERT_TRUE(pipeline);
        ASSERT_TRUE(test_support::pollUntil([&] { return pipeline->writeFailure() != nullptr; }));
        // Whatever the failed write starts on the GUI thread runs while the
        // stop still waits for the device.
        road.h.executor.runUntilIdle();
        EXPECT_TRUE(road.phaseIs(Kind::finalizing));
        road.transport.stopGate->store(true);
        ASSERT_TRUE(road.h.runUntil([&] {
            return (road.phaseIs(Kind::idle) && road.metrics.size() == 1) ||
                   (road.phaseIs(Kind::failed) && road.history.entries().size() == 1);
        }));
        EXPECT_EQ(road.transport.stops, 1);
        ASSERT_EQ(road.history.entries().size(), 1u) << "one entry, no late transcript beside it";
        const auto& entry = road.history.entries()[0];
        if (held.inMemory) {
            EXPECT_TRUE(road.phaseIs(Kind::idle));
            EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
            EXPECT_EQ(road.h.engine->sampleCount(), 16000u);
            EXPECT_EQ(road.store().warnings(), std::vector<std::string>{disk.notKept(held.keepRecordings)});
            EXPECT_EQ(entry.text, "hello from the road");
            EXPECT_FALSE(entry.recordingPath);
            EXPECT_TRUE(disk.recordings().empty());
        } else {
            EXPECT_TRUE(road.phaseIs(Kind::failed));
            EXPECT_EQ(road.phase().message(), disk.failed());
            EXPECT_TRUE(road.insertion.texts.empty());
            EXPECT_TRUE(road.store().warnings().empty());
            EXPECT_TRUE(entry.text.empty());
            ASSERT_TRUE(entry.recordingPath);
            expectWholeWav(*entry.recordingPath, 8000);
        }
    }
}

// Held in its file alone, a capture whose write failed is being ended when
// the key comes up (the device still stopping): the release changes
// nothing, and the failure ends the capture once.
TEST(CaptureInterruptionTest, AReleaseWhileAFailedCaptureIsEndingChangesNothing) {
    CaptureRoadHarness road;
    road.h.preferences.setMode(core::TranscriptionMode::meeting);
    road.build();
    DiskFill disk(road);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    road.store().beginFromHotkey();
    ASSERT_TRUE(road.reach(Kind::recording));
    road.transport.feed(speech(0.5));
    ASSERT_TRUE(road.h.runUntil([&] { return written(road) == 8000; }));
    road.transport.stopGate->store(false);
    ASSERT_TRUE(disk.fill());
    road.transport.feed(speech(0.5));
    ASSERT_TRUE(road.h.runUntil([&] { return road.transport.stops == 1; }));
    road.store().endFromHotkey();
    road.h.executor.runUntilIdle();
    road.transport.stopGate->store(true);
    ASSERT_TRUE(road.h.runUntil([&] { return road.phaseIs(Kind::failed) && road.history.entries().size() == 1; }));
    EXPECT_EQ(road.phase().message(), disk.failed());
    EXPECT_EQ(road.transport.stops, 1);
    EXPECT_TRUE(road.insertion.texts.empty());
    EXPECT_TRUE(road.h.engine->requests().empty()) << "nothing is transcribed beside the failure";
    ASSERT_TRUE(road.history.entries()[0].recordingPath);
    expectWholeWav(*road.history.entries()[0].recordingPath, 8000);
}

struct InputLoss {
    const char* name;
    Lost lost;
};

const InputLoss kLosses[] = {
    {"the sound server went away", Lost::soundServerLost},
    {"the microphone was disconnected", Lost::inputDeviceLost},
};

// The input goes away during a held dictation: the capture ends at once as
// if the key had been let go there (the status and the capsule leave
// "Listening"), what was heard is delivered and kept in History, and a
// warning says what happened and what to do. The key let go afterwards
// changes nothing; the next dictation records again and takes the warning
// back. Kept in memory or in the file alone, the same.
TEST(CaptureInterruptionTest, AnInputThatGoesAwayEndsTheRecordingAndDeliversWhatWasHeard) {
    for (const InputLoss& loss : kLosses) {
        for (const Held& held : kHeld) {
            SCOPED_TRACE(std::string(loss.name) + ", " + held.name);
            CaptureRoadHarness road;
            road.h.preferences.setMode(held.mode);
            road.h.preferences.setKeepRecordings(held.keepRecordings);
            road.build();
            const std::string told = capture::CaptureError::description(loss.lost);

            road.store().beginFromHotkey();
            ASSERT_TRUE(road.reach(Kind::recording));
            EXPECT_EQ(road.store().statusLabel(), "Listening");
            road.transport.feed(speech());
            ASSERT_TRUE(road.h.runUntil([&] { return written(road) == 16000; }));
            road.transport.stream->finish(std::make_exception_ptr(capture::CaptureError(loss.lost)));
            ASSERT_TRUE(road.h.runUntil([&] { return !road.phaseIs(Kind::recording); }));
            EXPECT_NE(road.store().statusLabel(), "Listening");
            EXPECT_TRUE(contains(road.log, "capsule.finalizing"));
            ASSERT_TRUE(road.h.runUntil([&] { return road.phaseIs(Kind::idle) && road.metrics.size() == 1; }));

            EXPECT_EQ(road.store().statusLabel(), "Ready");
            EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
            EXPECT_EQ(road.store().warnings(), std::vector<std::string>{told});
            EXPECT_EQ(road.transport.stops, 1);
            ASSERT_EQ(road.history.entries().size(), 1u);
            EXPECT_EQ(road.history.entries()[0].text, "hello from the road");
            if (held.inMemory) {
                EXPECT_EQ(road.h.engine->sampleCount(), 16000u);
            } else {
                ASSERT_TRUE(road.history.entries()[0].recordingPath);
                expectWholeWav(*road.history.entries()[0].recordingPath, 16000);
            }

            // The key is let go afterwards: nothing more happens.
            road.store().endFromHotkey();
            road.h.executor.runUntilIdle();
            EXPECT_TRUE(road.phaseIs(Kind::idle));
            EXPECT_EQ(road.insertion.texts.size(), 1u);
            EXPECT_EQ(road.transport.stops, 1);

            // The input is back: the next dictation records and the warning goes.
            road.h.preferences.setMode(core::TranscriptionMode::dictation);
            road.recordAndStop(speech());
            ASSERT_TRUE(road.settleIdle());
            EXPECT_EQ(road.insertion.texts.size(), 2u);
            EXPECT_TRUE(road.store().warnings().empty());
        }
    }
}

// The input goes away while the release's stop is under way, or just
// before the release is handled: one stop, one delivery of everything
// heard, and the user is still told.
TEST(CaptureInterruptionTest, AnInputThatGoesAwayAroundTheReleaseEndsTheRecordingOnce) {
    enum class When { whileTheStopWaitsForTheDevice, beforeTheReleaseIsHandled };
    for (const When when : {When::whileTheStopWaitsForTheDevice, When::beforeTheReleaseIsHandled}) {
        SCOPED_TRACE(when == When::whileTheStopWaitsForTheDevice ? "while the stop waits for the device"
                                                                 : "before the release is handled");
        CaptureRoadHarness road;
        road.build();
        road.store().beginFromHotkey();
        ASSERT_TRUE(road.reach(Kind::recording));
        road.transport.feed(speech());
        ASSERT_TRUE(road.h.runUntil([&] { return written(road) == 16000; }));
        const auto lost = std::make_exception_ptr(capture::CaptureError(Lost::soundServerLost));
        if (when == When::whileTheStopWaitsForTheDevice) {
            road.transport.stopGate->store(false);
            road.store().endFromHotkey();
            ASSERT_TRUE(road.h.runUntil([&] { return road.transport.stops == 1; }));
            road.transport.stream->finish(lost);
            ASSERT_TRUE(road.h.runUntil([&] { return !road.store().warnings().empty(); }));
            EXPECT_TRUE(road.phaseIs(Kind::finalizing));
            road.transport.stopGate->store(true);
        } else {
            // The stream ends and the key comes up before the GUI thread
            // has heard of either.
            road.transport.stream->finish(lost);
            auto feed = road.store().captureSession().streamFeed;
            ASSERT_TRUE(feed);
            EXPECT_THROW(feed->wait(), capture::CaptureError);
            road.store().endFromHotkey();
        }
        ASSERT_TRUE(road.h.runUntil([&] { return road.phaseIs(Kind::idle) && road.metrics.size() == 1; }));
        EXPECT_EQ(road.transport.stops, 1);
        EXPECT_EQ(road.insertion.texts, std::vector<std::string>{"hello from the road"});
        EXPECT_EQ(road.h.engine->sampleCount(), 16000u);
        EXPECT_EQ(road.store().warnings(),
                  std::vector<std::string>{capture::CaptureError::description(Lost::soundServerLost)});
        EXPECT_EQ(road.history.entries().size(), 1u);
        EXPECT_EQ(road.metrics.size(), 1u);
    }
}

}  // namespace
