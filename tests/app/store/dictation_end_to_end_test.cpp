// One dictation end to end without a desktop: a private PulseAudio whose
// microphone is a pipe fed a spoken sentence at the pace of a real device,
// the real capture service under the store's transport, the tiny model set
// installed from the loopback hub with its receipt, the real coordinator,
// history on disk, the diagnostics day log, and the text insertion service
// over a clipboard that keeps what it is given. The store is driven through
// the shortcut's press and release.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "app/history/history_model.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "app/store/app_store.h"
#include "app/store/capture_service_transport.h"
#include "app/store/desktop_insertion.h"
#include "app/stores/app_preferences.h"
#include "app/system/permission_center.h"
#include "app/transcription/transcription_coordinator.h"
#include "base/concurrency/manual_executor.h"
#include "base/time/clock.h"
#include "capture/recording/recording_file_store.h"
#include "core/catalog/vantoril_models.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "platform/audio/audio_file_reader.h"
#include "platform/defaults/user_defaults.h"
#include "support/common/poll.h"
#include "support/common/small_file_system.h"
#include "support/common/temp_dir.h"
#include "support/common/unwritable_folder.h"
#include "support/desktop/dictation_desktop.h"
#include "support/hub_server/hub_server.h"
#include "support/local_models/tiny_local_models.h"
#include "support/pulse/pulse_daemon.h"

namespace vantoril::app {
namespace {

namespace fs = std::filesystem;
using core::VantorilModels;

class KeepingPasteboard final : public Pasteboard {
public:
    void setString(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

class DictationEndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    test_support::TempDir dir;
    test_support::PulseDaemon pulse;
    unsigned micModule = 0;
    test_support::HubServer hub;
    base::ManualExecutor executor;
    platform::UserDefaults defaults{dir / "defaults.json"};
    AppPreferences preferences{defaults};
    std::shared_ptr<core::DiagnosticFileLog> dayLog =
        std::make_shared<core::DiagnosticFileLog>(dir / "Logs", 7, core::DiagnosticFileLog::kMinimumFileBytes * 4);
    core::DiagnosticRecorder recorder{
        core::DiagnosticEnvironment(core::DiagnosticAppInfo(57, "1.4", core::DiagnosticChannel::beta), "6.1 (x)",
                                    core::DiagnosticHardware(core::DiagnosticChipFamily::intel, 16, 8)),
        {dayLog},
        base::UUID::random()};
    const core::SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch;
    std::unique_ptr<TranscriptionCoordinator> coordinator;
    capture::RecordingFileStore files{dir / "data"};
    std::shared_ptr<HistoryStore> historyStore = std::make_shared<HistoryStore>(dir / "data");
    RecordingFolder recordings{files};
    HistoryModel history{historyStore, recordings, executor};
    KeepingPasteboard pasteboard;
    std::unique_ptr<DesktopInsertion> insertion;
    std::shared_ptr<capture::AudioCaptureService> service;
    std::unique_ptr<CaptureServiceTransport> transport;
    std::unique_ptr<PermissionCenter> permissions;  // outlives the store it is given to
    std::unique_ptr<AppStore> store;

    void SetUp() override {
        micModule = pulse.loadPipeSource("mic", 48000, 1, "Virtual Mic");
        pulse.setDefaultSource("mic");

        // The tiny Parakeet set: whatever it hears, it says "hola mundo".
        test_support::serveTinyParakeetModels(hub, dir / "served");
        coordinator = test_support::makeTinyModelCoordinator(hub, dir.path());

        service = capture::AudioCaptureService::create(executor);
        transport = std::make_unique<CaptureServiceTransport>(service);
        TextInsertionEnvironment environment;
        environment.isAccessibilityTrusted = [] { return false; };  // no desktop: the text is only copied
        insertion = std::make_unique<DesktopInsertion>(pasteboard, environment, DesktopWindows{});

        preferences.setUsesAutomaticModel(false);
        preferences.setSelectedModelID(model);
        preferences.setLanguage(core::SpeechLanguage::spanish);
        preferences.setTiming(core::TranscriptionTiming::afterRecording);
        preferences.setActivationBehavior(CaptureActivationBehavior::hold);
        preferences.setKeepRecordings(GetParam());
    }

    void TearDown() override {
        if (store) {
            auto close = store->closeTasks();
            close.start(executor);
            executor.runUntil([&] { return close.isDone(); });
            store.reset();
        }
        executor.runUntilIdle();
    }

    void buildStore(const std::function<void(AppStoreDependencies&)>& customize = {}) {
        AppStoreDependencies deps{executor,    base::wallClock(), base::continuousClock(),
                                  preferences, recorder,          *coordinator};
        deps.historyModel = &history;
        deps.recordingFiles = &files;
        deps.insertion = insertion.get();
        deps.captureStart = [this](capture::AudioCaptureSource source, std::optional<std::string> device, bool retain) {
            return transport->start(source, std::move(device), retain);
        };
        deps.captureStop = [this] { return transport->stop(); };
        if (customize) customize(deps);
        store = std::make_unique<AppStore>(std::move(deps));
    }

    // Runs the GUI loop until holds() (a bound for a loaded machine, not a measure).
    bool runUntil(const std::function<bool()>& holds, std::chrono::seconds limit = std::chrono::seconds(120)) {
        return test_support::pollUntil(
            [&] {
                executor.runUntilIdle();
                return holds();
            },
            limit);
    }

    // Speaks the sentence (48 kHz) into the recording in progress, through
    // `server`'s microphone, lets go of the shortcut once its last blocks have
    // reached the capture's recording file (16 kHz), and waits for the
    // dictation to end.
    void speakAndLetGo(const std::vector<std::int16_t>& sentence) { speakAndLetGo(sentence, pulse); }
    void speakAndLetGo(const std::vector<std::int16_t>& sentence, test_support::PulseDaemon& server) {
        server.feedInRealTime("mic", sentence);
        server.waitForFeeds();
        ASSERT_TRUE(runUntil([&] {
            auto pipeline = store->captureSession().pipeline;
            return pipeline && pipeline->writer() &&
                   pipeline->writer()->sampleCount() >= static_cast<std::int64_t>(sentence.size() / 3 - 4800);
        }));
        store->endFromHotkey();
        ASSERT_TRUE(runUntil([&] {
            return store->recordingPhase().is(RecordingPhase::Kind::idle) && store->lastDictationMetrics().has_value();
        }));
    }

    // Samples in the recording file of the capture in progress.
    std::int64_t recorded() {
        auto pipeline = store->captureSession().pipeline;
        return pipeline && pipeline->writer() ? pipeline->writer()->sampleCount() : 0;
    }

    // Speaks the sentence into a held dictation until its recording file has
    // it, then takes the input away with `goes` (the key stays down), and
    // waits for the dictation to end by itself. The key is let go after.
    void speakAndLoseTheInput(const std::vector<std::int16_t>& sentence, const std::function<void()>& goes) {
        store->beginFromHotkey();
        ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
        pulse.feedInRealTime("mic", sentence);
        pulse.waitForFeeds();
        ASSERT_TRUE(runUntil([&] { return recorded() >= static_cast<std::int64_t>(sentence.size() / 3 - 4800); }));
        goes();
        ASSERT_TRUE(runUntil([&] {
            return store->recordingPhase().is(RecordingPhase::Kind::idle) && store->lastDictationMetrics().has_value();
        }));
        EXPECT_EQ(store->statusLabel(), "Ready");
        store->endFromHotkey();
        executor.runUntilIdle();
        EXPECT_TRUE(store->recordingPhase().is(RecordingPhase::Kind::idle));
    }

    template <class T>
    T run(base::Async<T> flow) {
        flow.start(executor);
        EXPECT_TRUE(runUntil([&] { return flow.isDone(); }));
        return std::move(flow).result();
    }
};

TEST_P(DictationEndToEndTest, ASpokenSentenceBecomesDeliveredTextAndOneHistoryEntry) {
    const bool keepRecordings = GetParam();
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";

    // Installed from the hub as a download leaves it: files and receipt.
    run(coordinator->prepare(model, {}));
    ASSERT_TRUE(run(coordinator->isInstalled(model)));
    bool receipt = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir / "Models")) {
        if (entry.path().parent_path().filename() == ".vantoril-receipts") receipt = true;
    }
    ASSERT_TRUE(receipt);

    buildStore();
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    const auto captureID = store->captureSession().id;
    ASSERT_TRUE(captureID);
    const auto recording = *store->captureSession().recordingURL;
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence));

    // The delivery service got the transcript; no desktop, so it was copied.
    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    EXPECT_EQ(store->lastDictationMetrics()->outcome, DictationDeliveryOutcome::copied);
    EXPECT_TRUE(store->lastDictationMetrics()->hadUsableSignal);

    // history.json on disk holds one entry, under the capture's id.
    history.flush();
    const std::vector<HistoryEntry> stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, *captureID);
    EXPECT_EQ(stored[0].text, "hola mundo");
    EXPECT_EQ(stored[0].recordingPath.has_value(), keepRecordings);
    EXPECT_EQ(fs::exists(recording), keepRecordings);
    if (keepRecordings) {
        // The kept file holds the spoken sentence (16 kHz), not an empty header.
        platform::AudioFileReader reader(recording);
        EXPECT_NEAR(static_cast<double>(reader.length()), static_cast<double>(sentence.size()) / 3, 4800);
    }

    // The day log holds the phase events of the road, in order.
    recorder.flush();
    std::vector<std::pair<core::DiagnosticCapturePhase, core::DiagnosticCapturePhase>> moves;
    for (const auto& envelope :
         dayLog->entries(base::Date{}, base::toSystemTime(base::wallClock().now()) + std::chrono::hours(1))) {
        if (const auto* phase = std::get_if<core::diagnostic_events::CapturePhase>(&envelope.event)) {
            moves.emplace_back(phase->from, phase->to);
        }
    }
    using P = core::DiagnosticCapturePhase;
    const std::vector<std::pair<P, P>> expected = {
        {P::idle, P::preparing}, {P::preparing, P::recording}, {P::recording, P::finalizing}, {P::finalizing, P::idle}};
    EXPECT_EQ(moves, expected);
}

// A file in the place of the recordings folder is kept aside whole, the
// user told where, and the dictation goes on into a new folder.
TEST_P(DictationEndToEndTest, AFileInThePlaceOfTheRecordingsFolderIsKeptAsideAndTheDictationGoesOn) {
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    fs::create_directories(dir / "data");
    std::ofstream(files.directory()) << "not a folder";

    buildStore();
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    const auto recording = *store->captureSession().recordingURL;
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence));

    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    EXPECT_EQ(recording.parent_path(), files.directory());
    EXPECT_EQ(fs::is_regular_file(recording), GetParam()) << "kept in the new folder, or removed";
    ASSERT_EQ(store->warnings().size(), 1u);
    const std::string told =
        "Something stood in the place of the folder " + files.directory().string() + " and was kept as ";
    ASSERT_TRUE(store->warnings()[0].starts_with(told)) << store->warnings()[0];
    const std::string rest = store->warnings()[0].substr(told.size());
    const fs::path aside = rest.substr(0, rest.find(';'));
    EXPECT_EQ(aside.parent_path(), dir / "data");
    std::ifstream kept(aside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
}

// A recordings folder that refuses new files (as a read-only folder does):
// the spoken words still arrive from the samples held in memory, the user
// is told which folder it is, that the recording was not kept and what to
// do, in words of our own; once the folder is writable again the next
// dictation is recorded and kept as before, and the warning is gone.
TEST_P(DictationEndToEndTest, AReadOnlyRecordingsFolderStillDeliversTheWordsAndSaysTheRecordingWasNotKept) {
    const bool keepRecordings = GetParam();
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    fs::create_directories(files.directory());
    test_support::UnwritableFolder locked(files.directory());
    if (!locked.refuses()) GTEST_SKIP() << locked.whyNot();

    buildStore();
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    // No file counts the samples taken in: the shortcut is let go once the
    // sentence has been played (a tail not yet taken in changes nothing the
    // tiny model set says).
    pulse.feedInRealTime("mic", sentence);
    pulse.waitForFeeds();
    store->endFromHotkey();
    ASSERT_TRUE(runUntil([&] {
        return store->recordingPhase().is(RecordingPhase::Kind::idle) && store->lastDictationMetrics().has_value();
    }));

    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    EXPECT_EQ(store->lastDictationMetrics()->outcome, DictationDeliveryOutcome::copied);
    const std::string problem =
        "Vantoril cannot write to the Recordings folder " + files.directory().string() + ": permission denied";
    const std::string told =
        keepRecordings ? problem +
                             ", so the recording of this dictation was not kept; make the folder writable to keep "
                             "recordings again"
                       : problem +
                             ", so this dictation was not written to the file that lets an interrupted dictation be "
                             "recovered; make the folder writable so that interrupted dictations can be recovered "
                             "again";
    EXPECT_EQ(store->warnings(), std::vector<std::string>{told});
    EXPECT_EQ(store->notice().value_or("").find("System error"), std::string::npos) << *store->notice();
    history.flush();
    std::vector<HistoryEntry> stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "hola mundo");
    EXPECT_FALSE(stored[0].recordingPath) << "no entry points at a recording that is not there";
    EXPECT_TRUE(fs::is_empty(files.directory()));

    // The user makes the folder writable and dictates again.
    locked.unlock();
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    const auto second = *store->captureSession().recordingURL;
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence));
    EXPECT_EQ(pasteboard.texts, (std::vector<std::string>{"hola mundo", "hola mundo"}));
    EXPECT_TRUE(store->warnings().empty());
    history.flush();
    stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(fs::exists(second), keepRecordings);
    const auto kept = std::count_if(stored.begin(), stored.end(), [&](const HistoryEntry& entry) {
        return entry.recordingPath == std::optional<std::string>(second.string());
    });
    EXPECT_EQ(kept, keepRecordings ? 1 : 0);
    if (keepRecordings) {
        platform::AudioFileReader reader(second);
        EXPECT_NEAR(static_cast<double>(reader.length()), static_cast<double>(sentence.size()) / 3, 4800);
    }
}

// The sound server goes away: the dictation fails saying that no sound
// server can be reached and what brings it back, not that a permission is
// missing, which no Linux user could grant. Once a sound server runs again,
// the next dictation asks again and delivers the words.
TEST_P(DictationEndToEndTest, WithTheSoundServerGoneTheDictationSaysSoAndWorksOnceItIsBack) {
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    pulse.stop();
    permissions = std::make_unique<PermissionCenter>(
        defaults, [] { return false; }, PermissionCenter::pulseMicrophoneProbe(), std::nullopt, std::nullopt,
        [](const std::string&) {});
    ASSERT_EQ(permissions->microphone(), PermissionState::denied);
    buildStore([&](AppStoreDependencies& deps) {
        deps.permissions = permissions.get();
        deps.requestMicrophoneAccess = [center = permissions.get()] { return center->requestMicrophone(); };
    });

    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::failed); }));
    const std::string told =
        "The sound server (PulseAudio) cannot be reached, so no microphone can be recorded. Start the sound server, "
        "or log out and back in, then try again.";
    EXPECT_EQ(store->recordingPhase().message(), told);
    EXPECT_EQ(store->notice(), told);
    store->endFromHotkey();
    EXPECT_TRUE(pasteboard.texts.empty());

    // The user starts the sound server again and dictates.
    test_support::PulseDaemon again;
    again.loadPipeSource("mic", 48000, 1, "Virtual Mic");
    again.setDefaultSource("mic");
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    EXPECT_EQ(permissions->microphone(), PermissionState::granted);
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence, again));
    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
}

// The sound server goes away during a held dictation: the dictation ends
// there by itself, what was said is delivered and kept in History, and a
// warning says the sound server went away and what to do. The key let go
// afterwards changes nothing. Once a sound server runs again, the next
// dictation records and the warning goes.
TEST_P(DictationEndToEndTest, TheSoundServerGoingAwayDuringADictationEndsItAndDeliversWhatWasSaid) {
    const bool keepRecordings = GetParam();
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    buildStore();
    ASSERT_NO_FATAL_FAILURE(speakAndLoseTheInput(sentence, [&] { pulse.stop(); }));

    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    const std::string told =
        "The recording ended when the sound server (PulseAudio) went away; only what was said before that was heard. "
        "Start the sound server, or log out and back in, then try again.";
    EXPECT_EQ(store->warnings(), std::vector<std::string>{told});
    history.flush();
    const std::vector<HistoryEntry> stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "hola mundo");
    EXPECT_EQ(stored[0].recordingPath.has_value(), keepRecordings);
    if (stored[0].recordingPath) {
        platform::AudioFileReader reader(*stored[0].recordingPath);
        EXPECT_NEAR(static_cast<double>(reader.length()), static_cast<double>(sentence.size()) / 3, 4800);
    }

    test_support::PulseDaemon again;
    again.loadPipeSource("mic", 48000, 1, "Virtual Mic");
    again.setDefaultSource("mic");
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence, again));
    EXPECT_EQ(pasteboard.texts, (std::vector<std::string>{"hola mundo", "hola mundo"}));
    EXPECT_TRUE(store->warnings().empty());
}

// Every sound source goes during a held dictation (the microphone and the
// output's monitor): the dictation ends by itself and delivers what was
// said, and a warning says the microphone went and what to do. With the
// microphone back, the next dictation works and the warning goes.
TEST_P(DictationEndToEndTest, EverySourceRemovedDuringADictationEndsItAndDeliversWhatWasSaid) {
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    buildStore();
    ASSERT_NO_FATAL_FAILURE(speakAndLoseTheInput(sentence, [&] {
        pulse.unloadModule(pulse.speakerModule());
        pulse.unloadModule(micModule);
    }));

    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    const std::string told =
        "The recording ended when its microphone was disconnected; only what was said before that was heard. "
        "Connect a microphone, or choose another Microphone input in Settings, then try again.";
    EXPECT_EQ(store->warnings(), std::vector<std::string>{told});
    history.flush();
    const std::vector<HistoryEntry> stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "hola mundo");

    micModule = pulse.loadPipeSource("mic", 48000, 1, "Virtual Mic");
    pulse.setDefaultSource("mic");
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence));
    EXPECT_EQ(pasteboard.texts, (std::vector<std::string>{"hola mundo", "hola mundo"}));
    EXPECT_TRUE(store->warnings().empty());
}

// The recordings folder's disk fills while a held dictation records: the
// dictation goes on from the samples in memory, the user is told at once
// that its recording is not kept, why and what to do, and at the release
// the words are delivered and kept in History without a recording; no
// partial file is left. With room again, the next one is kept as before.
TEST_P(DictationEndToEndTest, ADiskThatFillsDuringADictationStillDeliversTheWords) {
    const bool keepRecordings = GetParam();
    const auto sentence = test_support::spokenSentence("hola mundo, esto es un dictado", dir.path(), "es");
    ASSERT_GT(sentence.size(), 48000u) << "espeak-ng and sox made no sentence";
    run(coordinator->prepare(model, {}));
    fs::create_directories(files.directory());
    test_support::SmallFileSystem disk(files.directory(), 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    buildStore();

    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    pulse.feedInRealTime("mic", sentence);
    ASSERT_TRUE(runUntil([&] { return recorded() >= 8000; }));
    ASSERT_TRUE(disk.fill());
    const std::string problem = "Vantoril cannot write to the Recordings folder " + files.directory().string() +
                                ": no space is left on its disk";
    const std::string told = keepRecordings ? problem +
                                                  ", so the recording of this dictation was not kept; free some space "
                                                  "on that disk to keep recordings again"
                                            : problem +
                                                  ", so this dictation was not written to the file that lets an "
                                                  "interrupted dictation be recovered; free some space on that disk "
                                                  "so that interrupted dictations can be recovered again";
    ASSERT_TRUE(runUntil([&] { return !store->warnings().empty(); }));
    EXPECT_EQ(store->warnings(), std::vector<std::string>{told});
    EXPECT_TRUE(store->recordingPhase().is(RecordingPhase::Kind::recording)) << "the dictation goes on";
    pulse.waitForFeeds();
    store->endFromHotkey();
    ASSERT_TRUE(runUntil([&] {
        return store->recordingPhase().is(RecordingPhase::Kind::idle) && store->lastDictationMetrics().has_value();
    }));

    EXPECT_EQ(pasteboard.texts, std::vector<std::string>{"hola mundo"});
    EXPECT_EQ(store->warnings(), std::vector<std::string>{told});
    history.flush();
    std::vector<HistoryEntry> stored = HistoryStore(dir / "data").read().entries;
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "hola mundo");
    EXPECT_FALSE(stored[0].recordingPath);
    std::vector<fs::path> left;
    for (const auto& item : fs::directory_iterator(files.directory())) left.push_back(item.path());
    EXPECT_EQ(left, std::vector<fs::path>{files.directory() / ".filler"}) << "no partial recording is left";

    disk.empty();
    store->beginFromHotkey();
    ASSERT_TRUE(runUntil([&] { return store->recordingPhase().is(RecordingPhase::Kind::recording); }));
    const auto second = *store->captureSession().recordingURL;
    ASSERT_NO_FATAL_FAILURE(speakAndLetGo(sentence));
    EXPECT_EQ(pasteboard.texts, (std::vector<std::string>{"hola mundo", "hola mundo"}));
    EXPECT_TRUE(store->warnings().empty());
    EXPECT_EQ(fs::exists(second), keepRecordings);
    if (keepRecordings) {
        platform::AudioFileReader reader(second);
        EXPECT_NEAR(static_cast<double>(reader.length()), static_cast<double>(sentence.size()) / 3, 4800);
    }
}

INSTANTIATE_TEST_SUITE_P(KeepRecordings, DictationEndToEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "Removed"; });

}  // namespace
}  // namespace vantoril::app
