// The coordinator's routing, errors, live-session slot, cloud settings,
// foreground work ahead of review decodes, drift fallback and meeting review
// release, with an on-device engine whose steps can be held (timing) and the
// real cloud engine against a loopback server.

#include "app/transcription/transcription_coordinator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/concurrency/manual_executor.h"
#include "base/time/manual_clock.h"
#include "core/second_opinion/language_drift_fallback.h"
#include "platform/audio/audio_file_writer.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"
#include "core/second_opinion/meeting_quality_pass_service.h"
#include "gated_local_engine.h"
#include "support/cloud_server/cloud_server.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace vantoril::app {
namespace {

using core::SpeechLanguage;
using core::SpeechModelID;
using core::TranscriptionMode;
using core::TranscriptionResult;
using core::VantorilModels;
using testing::GatedLocalEngine;

const SpeechModelID kPrimary = VantorilModels::parakeetTDTSpanishBatch;
const SpeechModelID kOther = VantorilModels::parakeetUnifiedEnglishBatch;
// English words from the Spanish model are what the drift fallback looks for; the next constant is
// the reading the fallback model gives instead.
const std::string kEnglishDrift = "the dog and the cat were in the house with my friend";
const std::string kSpanishReading = "el perro y el gato estaban en la casa de mi amigo";

class CoordinatorTest : public ::testing::Test {
protected:
    base::ManualExecutor executor;  // first: outlives every coroutine
    test_support::TempDir dir;
    test_support::CloudServer cloudServer;
    // Shared with the coordinator through its options. A test that replaces it must call make()
    // again, or the coordinator goes on using the old one.
    std::shared_ptr<GatedLocalEngine> engine = std::make_shared<GatedLocalEngine>();
    MeetingReviewRules rules;
    std::mutex keyMutex;
    std::string key;
    std::unique_ptr<TranscriptionCoordinator> coordinator;

    void SetUp() override { make(); }

    void make() {
        // The old coordinator ends before the new one is built; the engine and its log carry over
        // unless the test replaced it.
        coordinator.reset();
        TranscriptionCoordinatorOptions options;
        options.local = engine;
        // Asked for the key when it is needed, so a test can set the key after the coordinator
        // exists. The lock is there because the call may come from another thread.
        options.cloudAPIKeyProvider = [this] {
            std::lock_guard lock(keyMutex);
            return key;
        };
        options.cloudAPIBaseURL = cloudServer.baseUrl() + "/v1";
        options.cloudRealtimeURL = cloudServer.realtimeUrl();
        options.cloudCheckpointRoot = dir / "checkpoints";
        // Copied first and completed afterwards: the memory, 32 shifted by 30 bits or 32 GiB, and
        // the system state set below override whatever a test put into rules, while its reviewer
        // and skip rule stay.
        options.meetingReview = rules;
        // A machine and a recording the review's policy accepts.
        options.meetingReview.physicalMemory = std::uint64_t{32} << 30;
        options.meetingReview.systemState = [] {
            return core::DiagnosticSystemState{
                .thermal = core::DiagnosticThermalState::nominal, .freeDiskGB = 100, .freeMemoryMB = 8192};
        };
        coordinator = std::make_unique<TranscriptionCoordinator>(std::move(options));
    }

    template <class T>
    void finish(base::Async<T>& flow) {
        // Leaves the flow with the caller, which can then inspect its result or its exception;
        // run() consumes it.
        ASSERT_TRUE(executor.runUntil([&] { return flow.isDone(); }, std::chrono::seconds(30)));
    }
    template <class T>
    T run(base::Async<T> flow) {
        flow.start(executor);
        EXPECT_TRUE(executor.runUntil([&] { return flow.isDone(); }, std::chrono::seconds(30)));
        return std::move(flow).result();
    }
    // The user-facing text of the error the flow ends with.
    template <class T>
    std::string errorOf(base::Async<T> flow) {
        try {
            run(std::move(flow));
        } catch (const std::exception& error) {
            return error.what();
        }
        // Returned when the flow succeeds, so the comparison fails with a readable text.
        return "(no error)";
    }
    // Shows that a call has reached the engine, since gated calls log before they wait. A timeout
    // ends this helper with a failure but not the calling test.
    void waitFor(const std::string& entry) {
        // Runs the executor meanwhile: started flows begin there.
        ASSERT_TRUE(test_support::pollUntil([&] {
            executor.runUntilIdle();
            return engine->logged(entry);
        })) << entry;
    }
    // Index of the first such entry, or the log's size when there is none. In
    // EXPECT_LT(position(a), position(b)) a missing a therefore fails the check.
    std::ptrdiff_t position(const std::string& entry) const {
        const auto log = engine->log();
        return std::find(log.begin(), log.end(), entry) - log.begin();
    }

    // A Spanish batch transcript of two minutes with words: worth a review.
    static TranscriptionResult eligiblePrimary() {
        // 120 seconds of audio and a word with times and the primary model as its source; tests
        // expect the review to accept it for Spanish.
        core::TranscriptionMetrics metrics;
        metrics.audioDuration = 120;
        core::TranscriptWord word{
            .text = "hola", .startTime = 1, .endTime = 1.5, .confidence = 0.9, .sourceModelID = kPrimary};
        return TranscriptionResult("hola", std::nullopt, kPrimary, {SpeechLanguage::spanish}, {}, {word}, metrics);
    }

    core::StreamingSessionConfiguration live(const SpeechModelID& model) const {
        return core::StreamingSessionConfiguration(model, {}, TranscriptionMode::dictation);
    }
    core::TranscriptionRequest request(const SpeechModelID& model,
                                       TranscriptionMode mode = TranscriptionMode::dictation,
                                       std::vector<SpeechLanguage> languages = {}) const {
        // The gated engine never opens the path, so the file need not exist; the test over the
        // real cloud engine writes it first.
        return core::TranscriptionRequest(dir / "a.wav", model, std::move(languages), mode);
    }
};

TEST_F(CoordinatorTest, ErrorsCarryTheirExactTexts) {
    const SpeechModelID unknown("x");
    struct Row {
        const char* label;
        std::function<std::string()> call;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"file, unknown model", [&] { return errorOf(coordinator->transcribeFile(request(unknown))); },
         "Unsupported model: x"},
        {"samples, unknown model", [&] { return errorOf(coordinator->transcribeSamples({0.1f}, live(unknown))); },
         "Unsupported model: x"},
        {"samples, cloud model",
         [&] { return errorOf(coordinator->transcribeSamples({0.1f}, live(VantorilModels::openAITranscribe))); },
         "Direct sample transcription is local-only"},
        {"file, research-only model",
         [&] { return errorOf(coordinator->transcribeFile(request(VantorilModels::canary1bV2Benchmark))); },
         "This model is retained as benchmark evidence only"},
        {"prepare, unknown model", [&] { return errorOf(coordinator->prepare(unknown, {})); }, "Unsupported model: x"},
        {"remove, research-only model",
         [&] { return errorOf(coordinator->remove(VantorilModels::canary1bV2Benchmark)); },
         "This model is retained as benchmark evidence only"},
        {"start, unknown model", [&] { return errorOf(coordinator->startStreaming(live(unknown), {})); },
         "Unsupported model: x"},
        {"append without a session", [&] { return errorOf(coordinator->append({0.1f})); },
         "No transcription session is active"},
        {"finish without a session", [&] { return errorOf(coordinator->finishStreaming()); },
         "No transcription session is active"},
        {"credentials without a key", [&] { return errorOf(coordinator->validateCloudCredentials()); },
         "Add an OpenAI API key in Vantoril Settings"},
    };
    // The rows share one coordinator, so each refused call must leave nothing behind that changes
    // the next one's error.
    for (const auto& row : rows) EXPECT_EQ(row.call(), row.expected) << row.label;

    // Unknown and research-only models are neither installed nor sized; no error.
    EXPECT_FALSE(run(coordinator->isInstalled(unknown)));
    EXPECT_FALSE(run(coordinator->isInstalled(VantorilModels::canary1bV2Benchmark)));
    EXPECT_EQ(run(coordinator->installedSizeBytes(unknown)), std::nullopt);
    // A failed start left the slot empty; the foreground count is back to zero.
    run(coordinator->startStreaming(live(kPrimary), {}));
    run(coordinator->cancelStreaming());
}

TEST_F(CoordinatorTest, CancelDuringStartEmptiesTheSlotAndASecondStartIsRefused) {
    engine->holdSession = true;
    auto first = coordinator->startStreaming(live(kPrimary), {});
    first.start(executor);
    // Makes sure the first start holds the slot before the second is tried; without it the refusal
    // could fall on the wrong one.
    waitFor("session " + kPrimary.rawValue);

    EXPECT_EQ(errorOf(coordinator->startStreaming(live(kOther), {})), "A transcription session is already active");
    // No session object exists yet, because the engine is still held before making it.
    run(coordinator->cancelStreaming());
    // The engine now hands over a session nobody wants. The cancel entry below can come from that
    // session alone, so the late session was cancelled and not put into the slot.
    engine->open(&GatedLocalEngine::holdSession);
    finish(first);
    EXPECT_THROW(first.result(), base::CancellationError);
    EXPECT_TRUE(engine->logged("cancel " + kPrimary.rawValue));

    run(coordinator->startStreaming(live(kOther), {}));
    run(coordinator->append({0.1f, 0.2f}));
    EXPECT_EQ(run(coordinator->finishStreaming()).text, "streamed of " + kOther.rawValue);
    EXPECT_EQ(errorOf(coordinator->finishStreaming()), "No transcription session is active");
    EXPECT_TRUE(engine->logged("append 2"));
}

TEST_F(CoordinatorTest, FailedFinishAndRemovalsReleaseOnlyWhatTheyShould) {
    engine->finishFails = true;
    run(coordinator->startStreaming(live(kPrimary), {}));
    // The engine's error reaches the caller unchanged, and the start below works only if the
    // failed finish freed the slot.
    EXPECT_EQ(errorOf(coordinator->finishStreaming()), "finish failed");
    engine->finishFails = false;

    // The slot is free again; removing another model leaves the session alone.
    run(coordinator->startStreaming(live(kPrimary), {}));
    run(coordinator->remove(kOther));
    EXPECT_FALSE(engine->logged("cancel " + kPrimary.rawValue));
    run(coordinator->append({0.1f}));

    // Removing the streaming model cancels the session first.
    run(coordinator->remove(kPrimary));
    // The session has to let go of the model before its files are deleted.
    EXPECT_LT(position("cancel " + kPrimary.rawValue), position("remove " + kPrimary.rawValue));
    EXPECT_EQ(errorOf(coordinator->append({0.1f})), "No transcription session is active");
}

TEST_F(CoordinatorTest, RemovalWaitsForARunningPreparationOfItsModel) {
    engine->holdPrepare = true;
    auto preparing = coordinator->prepare(kPrimary, {});
    preparing.start(executor);
    // The preparation must be inside the engine first; otherwise the removal could simply go ahead
    // of it.
    waitFor("prepare " + kPrimary.rawValue);
    auto removing = coordinator->remove(kPrimary);
    removing.start(executor);
    // Give the removal every chance to overtake the preparation.
    for (int i = 0; i < 20; ++i) executor.runUntilIdle(), std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Twenty rounds with a pause of 5 ms make at least 100 ms in which a removal that did not wait
    // would have been logged.
    EXPECT_FALSE(engine->logged("remove " + kPrimary.rawValue));

    engine->open(&GatedLocalEngine::holdPrepare);
    finish(preparing);
    finish(removing);
    removing.result();
    // The prepared entry is written at the end of the preparation, so this compares its
    // completion, not its start, with the removal.
    EXPECT_LT(position("prepared " + kPrimary.rawValue), position("remove " + kPrimary.rawValue));
    // Never reported ready after its files went.
    EXPECT_FALSE(run(coordinator->isInstalled(kPrimary)));
}

TEST_F(CoordinatorTest, CloudSettingsChangeOnlyWithoutALiveSession) {
    const auto original = coordinator->cloudEngine();
    // The coordinator already has these values, so nothing changes and the engine object stays the
    // same; comparing the pointers shows whether it was rebuilt.
    run(coordinator->configureCloud(cloud::RealtimeDelay::low, 7200));
    EXPECT_EQ(coordinator->cloudEngine(), original);

    run(coordinator->startStreaming(live(kPrimary), {}));
    run(coordinator->configureCloud(cloud::RealtimeDelay::low, 7200));  // unchanged: fine during a session
    EXPECT_EQ(errorOf(coordinator->configureCloud(cloud::RealtimeDelay::low, 600)),
              "Cloud settings cannot change during an active session");
    EXPECT_EQ(coordinator->cloudEngine(), original);
    run(coordinator->cancelStreaming());

    run(coordinator->configureCloud(cloud::RealtimeDelay::high, 600));
    const auto replaced = coordinator->cloudEngine();
    // A change builds a new engine instead of altering the old one, which running calls may still
    // use.
    EXPECT_NE(replaced, original);

    // The new engine serves the credential check, with the key read at call time.
    cloudServer.setResponder([](const test_support::CloudRequest&) {
        return test_support::CloudReply::json(R"({"object":"list","data":[]})");
    });
    {
        std::lock_guard lock(keyMutex);
        key = "sk-test-key";
    }
    run(coordinator->validateCloudCredentials());
    const auto requests = cloudServer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("authorization"), "Bearer sk-test-key");
}

TEST_F(CoordinatorTest, AReplacedCloudEngineLivesUntilItsRunningCallsEnd) {
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool arrived = false;
    bool answer = false;
    // Runs on the server's side while the test thread goes on. A model list is answered at once;
    // any other request reports its arrival and waits for the test.
    cloudServer.setResponder([&](const test_support::CloudRequest& served) {
        if (served.path == "/v1/models") return test_support::CloudReply::json(R"({"data":[]})");
        std::unique_lock lock(gateMutex);
        arrived = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return answer; });
        return test_support::CloudReply::json(R"({"text":"from the cloud"})");
    });
    {
        std::lock_guard lock(keyMutex);
        key = "sk-test-key";
    }
    const std::filesystem::path audio = dir / "a.wav";
    {
        // 32000 samples at 16000 a second are two seconds of silence; the real cloud engine needs
        // a file to send.
        const std::vector<float> silence(32000, 0.0f);
        platform::AudioFileWriter writer(audio, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, 16000,
                                         1);
        writer.writeInterleaved(silence.data(), silence.size());
        writer.close();
    }
    auto file = coordinator->transcribeFile(request(VantorilModels::openAITranscribe));
    file.start(executor);
    // The executor has to run inside the poll because the transcription starts on it. Once arrived
    // is true the request is out and the old engine is in use.
    ASSERT_TRUE(test_support::pollUntil([&] {
        executor.runUntilIdle();
        std::lock_guard lock(gateMutex);
        return arrived;
    }));
    // A weak pointer watches the engine without keeping it alive, which a shared one would do.
    const std::weak_ptr<cloud::OpenAISpeechEngine> old = coordinator->cloudEngine();
    // A running file transcription does not block the change; a live session would.
    run(coordinator->configureCloud(cloud::RealtimeDelay::high, 600));
    EXPECT_FALSE(old.expired());  // the transcription still runs on it
    {
        std::lock_guard lock(gateMutex);
        // Set under the mutex that the responder waits with, so the wake-up cannot be missed.
        answer = true;
    }
    gateChanged.notify_all();
    finish(file);
    EXPECT_EQ(file.result().text, "from the cloud");
    // The finished flow is still in scope, so it must have dropped its hold on the engine by the
    // time it is done.
    EXPECT_TRUE(old.expired());
}

TEST_F(CoordinatorTest, ForegroundWorkDefersARunningReviewDecode) {
    // Replaces the unit review with one that loads the secondary model, decodes once and returns a
    // fixed review, so the test is about timing alone. It has to be set before make() copies the
    // rules.
    rules.unitReviewer = [](const core::MeetingQualityUnit& unit, const std::vector<core::TranscriptWord>&,
                            const std::vector<SpeechLanguage>&, const SpeechModelID&, const SpeechModelID& secondary,
                            const core::MeetingQualityUnitReviewer::Decode& decode,
                            const core::MeetingQualityUnitReviewer::PrepareSecondary& prepareSecondary) {
        prepareSecondary();
        decode(secondary);
        return core::MeetingQualityUnitReview{unit, {}, false, 0};
    };
    make();
    const auto secondary = *core::LanguageDriftFallback::fallbackModel({SpeechLanguage::spanish});
    // Without an installed secondary the preparation would end with secondaryNotInstalled and
    // there would be no unit to review.
    engine->installed.insert(secondary.rawValue);
    const auto [preparation, reason] =
        run(coordinator->prepareMeetingQualityPass(dir / "meeting.wav", eligiblePrimary(), {SpeechLanguage::spanish}));
    ASSERT_EQ(reason, core::MeetingQualitySkipReason::none);
    ASSERT_TRUE(preparation);
    ASSERT_EQ(preparation->units.size(), 1u);

    // Nothing opens this gate while the first review runs, so its decode can end only by being
    // cancelled.
    engine->holdDecode = true;
    auto review = coordinator->reviewMeetingQualityUnit(dir / "meeting.wav", preparation->units[0], {},
                                                        {SpeechLanguage::spanish}, secondary);
    review.start(executor);
    waitFor("decode 0");
    // Meeting mode keeps the drift fallback out, so the engine sees a single transcription.
    auto file = coordinator->transcribeFile(request(kPrimary, TranscriptionMode::meeting));
    file.start(executor);
    finish(review);
    finish(file);
    // The cancelled decode surfaces as a deferral, not as a cancellation or an engine error.
    EXPECT_THROW(review.result(), core::MeetingReviewDeferral);
    EXPECT_EQ(file.result().text, "file of " + kPrimary.rawValue);
    // The file waited until the decode had ended.
    EXPECT_LT(position("decode ended"), position("transcribe " + kPrimary.rawValue));

    // During a live session a decode is refused without touching the engine.
    engine->holdDecode = false;
    run(coordinator->startStreaming(live(kPrimary), {}));
    // The log already holds the decode of the first review, so the test compares counts instead of
    // asking whether the entry exists.
    const auto before = engine->log();
    const auto decodesBefore = std::count(before.begin(), before.end(), "decode 0");
    EXPECT_THROW(run(coordinator->reviewMeetingQualityUnit(dir / "meeting.wav", preparation->units[0], {},
                                                           {SpeechLanguage::spanish}, secondary)),
                 core::MeetingReviewDeferral);
    const auto log = engine->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "decode 0"), decodesBefore);
    run(coordinator->cancelStreaming());

    // Nothing in the way: the review decodes.
    run(coordinator->reviewMeetingQualityUnit(dir / "meeting.wav", preparation->units[0], {}, {SpeechLanguage::spanish},
                                              secondary));
}

TEST_F(CoordinatorTest, RepeatedInterleavingsOfReviewsForegroundWorkAndSessionsNeverHang) {
    rules.unitReviewer = [](const core::MeetingQualityUnit& unit, const std::vector<core::TranscriptWord>&,
                            const std::vector<SpeechLanguage>&, const SpeechModelID&, const SpeechModelID& secondary,
                            const core::MeetingQualityUnitReviewer::Decode& decode,
                            const core::MeetingQualityUnitReviewer::PrepareSecondary&) {
        decode(secondary);
        return core::MeetingQualityUnitReview{unit, {}, false, 0};
    };
    make();
    const auto secondary = *core::LanguageDriftFallback::fallbackModel({SpeechLanguage::spanish});
    engine->installed.insert(secondary.rawValue);
    // Each decode lasts at least 4 ms: 20 windows of 0.2 ms, with a cancellation point in each.
    // That leaves time for foreground work to come in during a decode without a gate.
    engine->decodeWindows = 20;
    const std::filesystem::path audio = dir / "meeting.wav";
    const auto preparation =
        run(coordinator->prepareMeetingQualityPass(audio, eligiblePrimary(), {SpeechLanguage::spanish})).first;
    ASSERT_TRUE(preparation);

    int reviewed = 0;
    int deferred = 0;
    for (int round = 0; round < 60; ++round) {
        std::vector<base::Async<core::MeetingQualityUnitReview>> reviews;
        for (int i = 0; i < 2; ++i)
            reviews.push_back(coordinator->reviewMeetingQualityUnit(audio, preparation->units[0], {},
                                                                    {SpeechLanguage::spanish}, secondary));
        auto file = coordinator->transcribeFile(request(kPrimary, TranscriptionMode::meeting));
        auto samples = coordinator->transcribeSamples({0.1f}, live(kOther));
        // stream and stop are made in each round but started in every third, so the rounds mix
        // with and without a live session.
        auto stream = coordinator->startStreaming(live(kPrimary), {});
        auto stop = coordinator->cancelStreaming();
        // Started in a different order every round.
        if (round % 2) {
            file.start(executor);
            for (auto& review : reviews) review.start(executor);
        } else {
            for (auto& review : reviews) review.start(executor);
            file.start(executor);
        }
        if (round % 3 == 0) stream.start(executor);
        samples.start(executor);
        if (round % 3 == 0) stop.start(executor);
        ASSERT_TRUE(executor.runUntil(
            [&] {
                // With round % 3 not zero the two flows were never started and would never be
                // done, so the condition leaves them out.
                return std::all_of(reviews.begin(), reviews.end(), [](const auto& r) { return r.isDone(); }) &&
                       file.isDone() && samples.isDone() && (round % 3 || (stream.isDone() && stop.isDone()));
            },
            std::chrono::seconds(30)))
            << "round " << round;
        EXPECT_NO_THROW(file.result());
        EXPECT_NO_THROW(samples.result());
        for (auto& review : reviews) {
            try {
                // A review may finish or be deferred; any other exception leaves the loop and
                // fails the test.
                review.result();
                ++reviewed;
            } catch (const core::MeetingReviewDeferral&) {
                ++deferred;
            }
        }
        // stop may have run before stream took the slot, so the slot is emptied here. In the other
        // rounds there is no session, and cancelling must then do nothing and not throw.
        run(coordinator->cancelStreaming());
    }
    // Proves that reviews and foreground work did meet; how many reviews finish depends on timing
    // and is not checked.
    EXPECT_GT(deferred, 0);
    // Every count is back to zero: a review decodes and foreground work runs at once.
    run(coordinator->reviewMeetingQualityUnit(audio, preparation->units[0], {}, {SpeechLanguage::spanish}, secondary));
    run(coordinator->transcribeFile(request(kPrimary, TranscriptionMode::meeting)));
    (void)reviewed;
}

TEST_F(CoordinatorTest, ThePassServiceOverTheCoordinatorEndsDeferredWhenTheUserTranscribes) {
    const auto secondary = *core::LanguageDriftFallback::fallbackModel({SpeechLanguage::spanish});
    engine->installed.insert(secondary.rawValue);
    const std::filesystem::path audio = dir / "meeting.wav";
    std::ofstream(audio) << "recording";
    const core::MeetingQualityCheckpointStore checkpoints(dir / "MeetingQuality");
    const core::MeetingQualityPassService service(coordinator->meetingQualityCoordinating(), checkpoints, [] {
        return core::DiagnosticSystemState{
            .thermal = core::DiagnosticThermalState::nominal, .freeDiskGB = 100, .freeMemoryMB = 8192};
    });

    // Never opened in this test: the transcription below is what ends the decode.
    engine->holdDecode = true;
    auto pass = service.start(base::UUID::random(), audio, eligiblePrimary(), {SpeechLanguage::spanish});
    waitFor("decode 0");
    run(coordinator->transcribeFile(request(kPrimary)));
    // Blocks this thread, which is also the one that runs the executor, so the rest of the pass
    // must not need it.
    const auto outcome = pass.wait();
    EXPECT_TRUE(outcome.deferred);
    EXPECT_EQ(outcome.result, eligiblePrimary());
    EXPECT_TRUE(engine->logged("releaseAudio"));
}

TEST_F(CoordinatorTest, MeetingPreparationSkipsWithoutASecondaryModel) {
    const std::filesystem::path audio = dir / "meeting.wav";
    // The primary transcript comes from the Spanish model, so a review for English is refused
    // before the secondary model is looked at.
    EXPECT_EQ(run(coordinator->prepareMeetingQualityPass(audio, eligiblePrimary(), {SpeechLanguage::english})),
              MeetingQualityPassPreparation(std::nullopt, core::MeetingQualitySkipReason::unsupportedPrimary));
    EXPECT_EQ(run(coordinator->prepareMeetingQualityPass(audio, eligiblePrimary(), {SpeechLanguage::spanish})),
              MeetingQualityPassPreparation(std::nullopt, core::MeetingQualitySkipReason::secondaryNotInstalled));
    EXPECT_TRUE(engine->log().empty());  // no model and no audio touched

    // make() sets 32 GiB, so memory is above 0 and the rule answers insufficientMemory. The
    // secondary is still not installed, so the answer also shows that the rule is asked before
    // that check.
    rules.skipReason = [](const TranscriptionResult&, std::uint64_t memory) {
        return memory > 0 ? core::MeetingQualitySkipReason::insufficientMemory : core::MeetingQualitySkipReason::none;
    };
    make();
    EXPECT_EQ(run(coordinator->prepareMeetingQualityPass(audio, eligiblePrimary(), {SpeechLanguage::spanish})),
              MeetingQualityPassPreparation(std::nullopt, core::MeetingQualitySkipReason::insufficientMemory));
}

TEST_F(CoordinatorTest, ReleaseUnloadsOnlyASecondaryTheReviewLoadedAndNobodyUses) {
    const auto secondary = *core::LanguageDriftFallback::fallbackModel({SpeechLanguage::spanish});
    struct Row {
        const char* label;
        bool residentBefore;
        bool dictationPrepares;
        bool streamingWithIt;
        bool unloaded;
    };
    // The last column is the decision: the unload happens when the model was not loaded before the
    // pass and nothing else claimed it since. In the first row the pass is just prepared and
    // released, and the model is unloaded though no unit was decoded.
    const Row rows[] = {
        {"loaded by the review", false, false, false, true},
        {"resident before the review", true, false, false, false},
        {"prepared by a dictation meanwhile", false, true, false, false},
        {"streaming with it", false, false, true, false},
    };
    for (const auto& row : rows) {
        // A new engine for each row, so an unload entry or a loaded model cannot carry over from
        // the row before.
        engine = std::make_shared<GatedLocalEngine>();
        engine->installed.insert(secondary.rawValue);
        if (row.residentBefore) engine->prepared.insert(secondary.rawValue);
        make();
        const std::filesystem::path audio = dir / "meeting.wav";
        run(coordinator->prepareMeetingQualityPass(audio, eligiblePrimary(), {SpeechLanguage::spanish}));
        // Must come after the pass was prepared: the dictation's claim on the model is then newer
        // than the review's.
        if (row.dictationPrepares) run(coordinator->prepare(secondary, {}));
        if (row.streamingWithIt) run(coordinator->startStreaming(live(secondary), {}));
        run(coordinator->releaseMeetingQualityPass(audio));
        EXPECT_EQ(engine->logged("unload " + secondary.rawValue), row.unloaded) << row.label;
        EXPECT_TRUE(engine->logged("releaseAudio")) << row.label;
        if (row.streamingWithIt) run(coordinator->cancelStreaming());
    }
}

TEST_F(CoordinatorTest, DriftFallbackDecisionsAndTheirReports) {
    const auto fallback = *core::LanguageDriftFallback::fallbackModel({});
    std::mutex eventsMutex;
    std::vector<core::diagnostic_events::TranscriptionFallback> events;
    // Set again after each make(), because the observer belongs to the coordinator and goes with
    // it.
    auto observe = [&] {
        run(coordinator->setDriftFallbackObserver([&](const core::diagnostic_events::TranscriptionFallback& event) {
            std::lock_guard lock(eventsMutex);
            events.push_back(event);
        }));
    };
    // Captures fallback by value, since the engine keeps the function. The primary returns English
    // text with confidence 0.5 and the fallback a Spanish reading, so the result's model tells
    // which of them was used.
    auto answer = [fallback](const SpeechModelID& model) {
        core::TranscriptionMetrics metrics;
        metrics.audioDuration = 10;
        metrics.modelConfidence = 0.5;
        if (model == fallback)
            return TranscriptionResult(kSpanishReading, std::nullopt, model, {SpeechLanguage::spanish}, {}, {},
                                       metrics);
        return TranscriptionResult(kEnglishDrift, std::nullopt, model, {SpeechLanguage::english}, {}, {}, metrics);
    };
    struct Row {
        const char* label;
        bool installed;
        bool resident;
        TranscriptionMode mode;
        bool samples;
        std::optional<core::DiagnosticFallbackAction> reported;
        SpeechModelID resultModel;
    };
    // Installed and loaded are separate conditions: a fallback that is on disk but not loaded is
    // reported as skippedNotResident and the primary text stays. Meeting mode expects no report at
    // all, even with the fallback ready.
    const Row rows[] = {
        {"not installed", false, false, TranscriptionMode::dictation, false,
         core::DiagnosticFallbackAction::skippedNotInstalled, kPrimary},
        {"not resident", true, false, TranscriptionMode::dictation, true,
         core::DiagnosticFallbackAction::skippedNotResident, kPrimary},
        {"resident file", true, true, TranscriptionMode::dictation, false, core::DiagnosticFallbackAction::swapped,
         fallback},
        {"resident samples", true, true, TranscriptionMode::notes, true, core::DiagnosticFallbackAction::swapped,
         fallback},
        {"meeting file", true, true, TranscriptionMode::meeting, false, std::nullopt, kPrimary},
        {"meeting samples", true, true, TranscriptionMode::meeting, true, std::nullopt, kPrimary},
    };
    for (const auto& row : rows) {
        engine = std::make_shared<GatedLocalEngine>();
        engine->answer = answer;
        if (row.installed) engine->installed.insert(fallback.rawValue);
        if (row.resident) engine->prepared.insert(fallback.rawValue);
        make();
        observe();
        events.clear();
        const auto result = row.samples ? run(coordinator->transcribeSamples(
                                              {0.1f}, core::StreamingSessionConfiguration(kPrimary, {}, row.mode)))
                                        : run(coordinator->transcribeFile(request(kPrimary, row.mode)));
        EXPECT_EQ(result.modelID, row.resultModel) << row.label;
        std::lock_guard lock(eventsMutex);
        if (!row.reported) {
            EXPECT_TRUE(events.empty()) << row.label;
            continue;
        }
        ASSERT_EQ(events.size(), 1u) << row.label;
        EXPECT_EQ(events[0].primary, kPrimary) << row.label;
        EXPECT_EQ(events[0].fallback, fallback) << row.label;
        EXPECT_EQ(events[0].action, *row.reported) << row.label;
        EXPECT_GE(events[0].durationMs, 0) << row.label;
    }
}

TEST_F(CoordinatorTest, TwoDriftDecisionsStartOnePreparationAndNoObserverIsFine) {
    const auto fallback = *core::LanguageDriftFallback::fallbackModel({});
    engine->answer = [](const SpeechModelID& model) {
        core::TranscriptionMetrics metrics;
        metrics.audioDuration = 10;
        metrics.modelConfidence = 0.5;
        return TranscriptionResult(kEnglishDrift, std::nullopt, model, {}, {}, {}, metrics);
    };
    engine->installed.insert(fallback.rawValue);
    // Keeps the first background load unfinished, so the second decision meets one that is still
    // running.
    engine->holdPrepare = true;
    // Returns although the load is held, so the transcription does not wait for it. No observer is
    // set in this test, and the decision must work without one.
    run(coordinator->transcribeFile(request(kPrimary)));
    waitFor("prepareInstalled " + fallback.rawValue);
    run(coordinator->transcribeFile(request(kPrimary)));
    const auto log = engine->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "prepareInstalled " + fallback.rawValue), 1);
    engine->open(&GatedLocalEngine::holdPrepare);
    // The load ends on its own, without the test running the executor, so its result is polled
    // for.
    ASSERT_TRUE(test_support::pollUntil([&] { return engine->isPrepared(fallback); }));
}

}  // namespace
}  // namespace vantoril::app
