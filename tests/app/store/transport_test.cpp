// The transport stop and the pipeline failure over a real capture stream,
// sample pipeline and recording writer.

#include <gtest/gtest.h>

#include "app/vocabulary/vocabulary_model.h"
#include "app/vocabulary/vocabulary_store.h"
#include "capture/recording/audio_file_writer.h"
#include "capture/recording/capture_sample_pipeline.h"
#include "capture/recording/recording_file_store.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
using RetentionOutcome = app::RecordingRetentionOutcome;
namespace capture = vantoril::capture;
namespace ev = core::diagnostic_events;

// Stands in for the playback control and counts completed calls to end(), which is how the tests
// see that media was given back. The other calls do nothing, and endImmediately() is not counted,
// so a count of 1 means the asynchronous end() ran.
class CountingSuppression final : public app::PlaybackSuppressing {
public:
    base::Async<void> begin(app::PlaybackBehavior, base::UUID) override { co_return; }
    base::Async<void> end() override {
        ++ends;
        co_return;
    }
    base::Async<void> prewarm() override { co_return; }
    void endImmediately() override {}
    int ends = 0;
};

// Rethrows to get at what(), since an exception_ptr can't be read directly. The pointer must not
// be null; callers that may have no error check first.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs a real store against a scripted capture device. Tests set the plain members (retained,
// stopFails, retention, lanes) and the dependency lambdas read them through this at call time, so
// a change made after the store was built still takes effect. Member order matters: h comes first
// because later members use its scratch path and executor, and store comes last because building
// it uses the members above.
class TransportTest : public ::testing::Test {
protected:
    StoreHarness h;
    capture::RecordingFileStore files{h.scratch.path() / "data"};
    CountingSuppression suppression;
    int stops = 0;
    std::optional<std::vector<float>> retained;
    bool stopFails = false;
    RetentionOutcome retention = RetentionOutcome::savedToHistory;
    int resets = 0;
    std::optional<capture::CapturedSampleStream> activeStream;
    std::optional<capture::AudioCaptureLaneActivity> lanes;
    std::exception_ptr laneArchiveFailure;
    // Words the user keeps; set in memory, never saved here.
    app::VocabularyModel vocabulary{std::make_shared<app::VocabularyStore>(h.scratch.path() / "data"), h.executor};
    app::AppStore& store = h.build([this](app::AppStoreDependencies& deps) {
        // The count goes up and the stream is finished before the possible throw, so a failing
        // stop still counts as an attempt and still lets the stream's reader end.
        deps.captureStop = [this]() -> base::Async<std::optional<std::vector<float>>> {
            ++stops;
            // As the capture service does, stopping ends the live stream.
            if (activeStream) activeStream->finish();
            if (stopFails) throw std::runtime_error("The input device did not stop.");
            co_return retained;
        };
        deps.playbackSuppression = &suppression;
        deps.recordingFiles = &files;
        deps.retainRecordingAfterFailure = [this]() -> base::Async<RetentionOutcome> { co_return retention; };
        deps.resetCaptureState = [this](bool) { ++resets; };
        deps.lastLaneActivity = [this] { return lanes; };
        deps.lastLaneArchiveFailure = [this] { return laneArchiveFailure; };
        // Both words also occur in the keyword test's rule, "vantoril" in the same spelling, so
        // they must not appear twice in the cloud list.
        vocabulary.setEntries(
            {core::VocabularyEntry(base::UUID::random(), "Kubernetes", {}, core::VocabularyScope::everywhere(),
                                   core::VocabularySource::manual, startDate(), 5),
             core::VocabularyEntry(base::UUID::random(), "vantoril", {}, core::VocabularyScope::everywhere(),
                                   core::VocabularySource::manual, startDate(), 3)});
        deps.vocabularyModel = &vocabulary;
    });
    // The store holds pointers to files, suppression and vocabulary. Members are destroyed in
    // reverse order, which would leave h, and the store in it, until after those are gone, so the
    // store is destroyed here first.
    ~TransportTest() override { h.destroyStore(); }

    // Drives a flow to its end by pumping the executor. The ASSERT leaves only this helper, so a
    // test goes on after a flow that did not finish, with the failure recorded.
    void run(base::Async<void> flow) {
        flow.start(h.executor);
        ASSERT_TRUE(h.runUntil([&] { return flow.isDone(); }));
    }

    // A capture recording into a real file through a real pipeline.
    struct Recording {
        base::UUID id = base::UUID::random();
        capture::CapturedSampleStream stream = capture::makeCapturedSampleStream();
        std::filesystem::path file;
        std::shared_ptr<capture::AudioFileWriter> writer;
        std::shared_ptr<capture::CaptureSamplePipeline> pipeline;
    };
    // Uses one id for the file, the session and the stream task, which lets the store match a
    // later failure to its capture. The returned handles share the stream, writer and pipeline
    // with the store, so a test can feed chunks or end the stream from outside.
    Recording startRecording() {
        Recording r;
        r.file = files.makeRecordingURL(r.id);
        r.writer = std::make_shared<capture::AudioFileWriter>(r.file);
        r.pipeline = std::make_shared<capture::CaptureSamplePipeline>(r.writer, false, nullptr);
        app::CaptureSession session;
        session.id = r.id;
        session.recordingURL = r.file;
        session.pipeline = r.pipeline;
        // The session goes in before the stream task starts, because the tests find the task and
        // its feed in the current session; replacing the session afterwards would lose them.
        store.replaceCaptureSession(std::move(session));
        store.startStreamTask(r.stream, r.pipeline, r.id);
        // The newest recording takes over, so a device stop ends its stream and leaves an earlier
        // one running.
        activeStream = r.stream;
        store.setRecordingPhase(RecordingPhase::recording(startDate()));
        return r;
    }
};

TEST_F(TransportTest, AStoppedTransportDrainsTheStreamClosesTheFileAndStopsOnce) {
    auto recording = startRecording();
    for (int i = 0; i < 4; ++i) capture::offerCapturedChunk(recording.stream, std::vector<float>(1600, 0.25f));
    // Ending the stream before the stop leaves up to four queued chunks to drain. The stop must
    // wait for them: 4 x 1600 gives the 6400 samples expected in the writer.
    recording.stream.finish();
    store.markCaptureStopRequested();
    run(store.stopCaptureTransport());
    const auto& session = store.captureSession();
    EXPECT_EQ(recording.writer->sampleCount(), 6400);
    EXPECT_FALSE(session.streamTask);
    ASSERT_TRUE(session.transportStoppedAt.has_value());
    ASSERT_TRUE(session.writerFinishTime.has_value());
    EXPECT_FALSE(session.transportFailure);
    // Playback is given back on its own task, which may still be pending when the stop returns, so
    // the test pumps for it.
    ASSERT_TRUE(h.runUntil([&] { return suppression.ends == 1; }));

    const auto stoppedAt = *session.transportStoppedAt;
    // Moving the clock makes a second stop visible: had it done its work again, the time stamp
    // would be one second later and stops would be 2.
    h.advanceSeconds(1);
    run(store.stopCaptureTransport());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(*store.captureSession().transportStoppedAt, stoppedAt);
}

// The views follow the phase change on the GUI thread: the device stop has
// begun before they hear of it, so it runs while they work.
TEST_F(TransportTest, TheDeviceStopBeginsBeforeThePhaseObserversRun) {
    startRecording();
    // Shared with the observer because the store, and the observer in it, lives until the fixture
    // is destroyed, after this test's locals are gone. The empty optional means finalizing was not
    // seen yet, so only the first sighting is kept.
    auto stopsWhenFinalizing = std::make_shared<std::optional<int>>();
    store.observation().observe([this, stopsWhenFinalizing](app::StoreField field) {
        if (field == app::StoreField::recordingPhase && !*stopsWhenFinalizing &&
            store.recordingPhase().is(RecordingPhase::Kind::finalizing))
            *stopsWhenFinalizing = stops;
    });
    store.markCaptureStopRequested();
    run(store.stopCapture());
    ASSERT_TRUE(stopsWhenFinalizing->has_value());
    // The count was taken inside the observer, so 1 shows that the device stop had already been
    // called by then; 0 would mean the phase changed first.
    EXPECT_EQ(**stopsWhenFinalizing, 1);
    EXPECT_EQ(stops, 1);
}

TEST_F(TransportTest, TheLaneReportOfTheStoppedCaptureIsLoggedWithoutNegativeCounts) {
    startRecording();
    store.markCaptureStopRequested();
    run(store.stopCaptureTransport());  // no lane report: no event
    EXPECT_TRUE(h.events<ev::CaptureLaneActivity>().empty());

    // A second capture is needed because a transport that has stopped does not stop again. The
    // first one logged nothing, so the single event below belongs to this one.
    startRecording();
    lanes.emplace();
    lanes->microphoneTotalMs = 5000;
    lanes->microphoneActiveMs = 4200;
    lanes->systemTotalMs = 5000;
    lanes->systemActiveMs = -3;  // a clock step backwards
    lanes->deviceRebuildCount = 1;
    lanes->laneArchiveDroppedChunkCount = 2;
    store.markCaptureStopRequested();
    run(store.stopCaptureTransport());
    const auto events = h.events<ev::CaptureLaneActivity>();
    ASSERT_EQ(events.size(), 1u);
    // Only the negative system activity changes, from -3 to 0; the other five values pass through
    // as reported.
    EXPECT_EQ(events[0], ev::CaptureLaneActivity::make(5000, 4200, 5000, 0, 1, 2));
}

TEST_F(TransportTest, ALaneArchiveTheCaptureServiceCouldNotKeepIsToldToTheUser) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::optional<std::string> notice;
    };
    const Case cases[] = {
        {"the archive was kept", nullptr, std::nullopt},
        {"the archive was deleted", std::make_exception_ptr(std::runtime_error("No space left on device")),
         std::string(app::kLaneArchiveLostNotice)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The store is shared by the cases, so the notice is cleared to keep one case's text from
        // satisfying the next.
        store.setNotice(std::nullopt);
        startRecording();
        laneArchiveFailure = tc.failure;
        store.markCaptureStopRequested();
        run(store.stopCaptureTransport());
        // The user gets the fixed notice, not the exception's own text.
        EXPECT_EQ(store.notice(), tc.notice);
        EXPECT_FALSE(store.captureSession().transportFailure);  // the recording is not failed for it
    }
}

TEST_F(TransportTest, ABufferedCaptureKeepsItsSamplesOrTheReasonItHasNone) {
    struct Case {
        std::optional<std::vector<float>> samples;
        bool stopFails;
        std::string failure;
    } cases[] = {
        {std::vector<float>(320, 0.1f), false, ""},
        {std::nullopt, false, "Invalid audio: Buffered capture did not return audio"},
        {std::nullopt, true, "The input device did not stop."},
    };
    for (const auto& c : cases) {
        retained = c.samples;
        stopFails = c.stopFails;
        // Each case waits for exactly one end(), so the count starts again from 0.
        suppression.ends = 0;
        // Built by hand without a pipeline or stream, so there is no writer to finish and
        // writerFinishTime must stay empty. The stop request time is set directly for the same
        // reason that the other tests call markCaptureStopRequested().
        app::CaptureSession session;
        session.id = base::UUID::random();
        session.usesBufferedBatchCapture = true;
        session.stopRequestedAt = h.clock.now();
        store.replaceCaptureSession(std::move(session));
        run(store.stopCaptureTransport());
        const auto& stopped = store.captureSession();
        EXPECT_EQ(stopped.bufferedSamples, c.samples);
        EXPECT_FALSE(stopped.writerFinishTime.has_value());
        EXPECT_EQ(stopped.transportFailure ? errorText(stopped.transportFailure) : "", c.failure);
        // Media comes back whatever the device did.
        ASSERT_TRUE(h.runUntil([&] { return suppression.ends == 1; }));
    }
}

// Once the stream's writing thread has ended, a buffered capture's stop
// needs no turn of the executor (the GUI thread, busy with the views): it
// runs to its end at once.
TEST_F(TransportTest, ABufferedStopWhoseStreamHasEndedWaitsForNoExecutorTurn) {
    auto recording = startRecording();
    // Set after the start so that this capture has both a stream writing to the file and samples
    // returned by the device stop.
    store.captureSession().usesBufferedBatchCapture = true;
    retained = std::vector<float>(1600, 0.25f);
    capture::offerCapturedChunk(recording.stream, std::vector<float>(1600, 0.25f));
    recording.stream.finish();
    const auto feed = store.captureSession().streamFeed;
    ASSERT_TRUE(feed);
    // Blocks until the writing thread has ended. The stream must be finished before this, or the
    // thread would go on waiting for chunks.
    feed->wait();
    store.markCaptureStopRequested();
    auto stop = store.stopCaptureTransport();
    stop.startNow(h.executor);
    // Checked before the executor is pumped, which is what proves that no turn was needed. The
    // wait below then passes at once; if this check fails, it lets the stop finish before its
    // locals go away.
    EXPECT_TRUE(stop.isDone());
    ASSERT_TRUE(h.runUntil([&] { return stop.isDone(); }));
    EXPECT_EQ(recording.writer->sampleCount(), 1600);
    EXPECT_EQ(store.captureSession().bufferedSamples, retained);
}

TEST_F(TransportTest, AFailedStreamEndsItsCaptureWithTheRetentionInTheMessage) {
    for (auto outcome : {RetentionOutcome::savedToHistory, RetentionOutcome::discarded}) {
        retention = outcome;
        auto recording = startRecording();
        capture::offerCapturedChunk(recording.stream, std::vector<float>(1600, 0.25f));
        // The error travels through the stream itself, so the store learns of it from its stream
        // task, with no stop requested by the test.
        recording.stream.finish(std::make_exception_ptr(core::SpeechEngineError::invalidAudio("Microphone lost")));
        ASSERT_TRUE(h.runUntil([&] { return store.recordingPhase().is(RecordingPhase::Kind::failed); }));
        const std::string description =
            errorText(std::make_exception_ptr(core::SpeechEngineError::invalidAudio("Microphone lost")));
        // The retention outcome decides both the message and the file: saved audio adds a suffix
        // and keeps the file, while a discarded recording shows the bare error and its file is
        // deleted.
        if (outcome == RetentionOutcome::savedToHistory) {
            EXPECT_EQ(store.notice(), description + "; audio saved to History");
            EXPECT_TRUE(std::filesystem::exists(recording.file));
        } else {
            EXPECT_EQ(store.notice(), description);
            EXPECT_FALSE(std::filesystem::exists(recording.file));
        }
        EXPECT_FALSE(store.captureSession().transportStoppedAt.has_value());  // no stop was requested
        // Without this the next round's wait for failed would pass on the old phase before the new
        // failure had been handled.
        store.setRecordingPhase(RecordingPhase::idle());
    }
    EXPECT_EQ(h.events<ev::ErrorEvent>().size(), 2u);
    EXPECT_EQ(resets, 2);
}

TEST_F(TransportTest, ALateFailureOfAnEarlierCaptureLeavesTheCurrentOneAlone) {
    auto earlier = startRecording();
    auto current = startRecording();  // the earlier capture's stream still runs
    earlier.stream.finish(std::make_exception_ptr(std::runtime_error("Device gone")));
    h.advanceSeconds(0);
    // Both captures have a stream task; a count of 1 means the earlier one has ended and its
    // failure has been dealt with, so the checks below don't run too early.
    ASSERT_TRUE(h.runUntil([&] { return store.runningTaskCount() == 1; })) << store.runningTaskCount();
    EXPECT_TRUE(store.recordingPhase().is(RecordingPhase::Kind::recording));
    EXPECT_EQ(store.captureSession().id, current.id);
    EXPECT_TRUE(h.events<ev::ErrorEvent>().empty());

    // Two reports of the current capture's failure end it once.
    auto error = std::make_exception_ptr(std::runtime_error("Writer failed"));
    // Both flows are created before either starts, so each carries the id of a capture that is
    // still current. One error event and one reset show that the second finds nothing left to do.
    auto first = store.capturePipelineFailed(error, current.id);
    auto second = store.capturePipelineFailed(error, current.id);
    first.start(h.executor);
    second.start(h.executor);
    ASSERT_TRUE(h.runUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(h.events<ev::ErrorEvent>().size(), 1u);
    EXPECT_EQ(resets, 1);
    current.stream.finish();
}

TEST_F(TransportTest, ACancelledCaptureIsNoLongerCurrent) {
    auto recording = startRecording();
    EXPECT_TRUE(store.isCurrentCapture(recording.id));
    // The session and its id stay in place; the flag alone makes the capture stop counting as
    // current.
    store.captureSession().cancellationRequested = true;
    EXPECT_FALSE(store.isCurrentCapture(recording.id));
    recording.stream.finish();
}

TEST_F(TransportTest, CloudKeywordsAreDeduplicatedAndCappedLocalOnesKeptAsTheyAre) {
    app::AppRule rule;
    rule.keywords = {"vantoril", " VANTORIL ", "", "Kubernetes"};
    core::SpeechModelDescriptor local;
    local.location = core::ModelLocation::local;
    // A local model gets the list untouched, with the blank entry and the differently cased
    // duplicate still in it.
    EXPECT_EQ(store.captureKeywords(rule, local, std::nullopt), rule.keywords);

    auto cloud = core::VantorilModels::cloud().front();
    // " VANTORIL " matches "vantoril" once trimmed and compared without case, and the first
    // spelling wins; the empty entry is dropped and the order is kept.
    EXPECT_EQ(store.captureKeywords(rule, cloud, std::string("org.example.editor")),
              (std::vector<std::string>{"vantoril", "Kubernetes"}));
    rule.keywords.clear();
    for (int i = 0; i < 150; ++i) rule.keywords.push_back("term" + std::to_string(i));
    auto capped = store.captureKeywords(rule, cloud, std::nullopt);
    // Of term0 to term149 the first 100 remain, so the last is term99. Vocabulary words placed
    // ahead of the rule's own would have shifted that.
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_EQ(capped.back(), "term99");
}

}  // namespace
