/*
 * Runs the capture bridge from end to end against a real folder and a PulseAudio test daemon. A
 * test writes request files, starts the bridge and pumps the ManualExecutor until the response
 * file named by the request's id appears; then it checks the answer, the recording and what is
 * left in the folder. The pipe source gives no audio until a test feeds it, so a recording needs
 * feed() once the capture has started. Refused requests need no audio, and several tests use them
 * as a quick sign that the bridge is still serving.
 */
#include "capture/bridge/app_capture_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <algorithm>
#include <future>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "base/fs/files.h"
#include "base/log/capture_log_sink.h"
#include "capture/analysis/audio_signal_inspector.h"
#include "capture/errors/capture_error.h"
#include "support/pulse/pulse_daemon.h"

namespace {

using namespace vantoril::capture;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The real dictation engine behind a gate: its start waits until the test
// opens the gate, so a start can be held in progress.
class GatedEngine : public MicrophoneEngineControlling {
public:
    // Holds the calling thread itself, so the service has to call it away from the executor's
    // thread; otherwise runOne() in the race test would not return.
    void start(const std::optional<std::string>& uid, PipelineFactory makePipeline, InputLostHandler onLost) override {
        gate_.wait();
        engine_.start(uid, std::move(makePipeline), std::move(onLost));
    }
    void stop() override { engine_.stop(); }
    // Call once: a promise accepts its value a single time and a second call throws. Starts that
    // come later pass the gate without waiting.
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
    // Needs opened_ to be initialised already, so the order of these two members matters.
    std::shared_future<void> gate_ = opened_.get_future().share();
    MicrophoneEngine engine_;
};

class AppCaptureBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = fs::temp_directory_path() / ("vantoril-bridge-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(data);
        fs::create_directories(data / "out");
        // Has to come before directory(), which derives the folder from this variable. Nothing
        // creates the folder here, so a test can start with it missing or put a link in its place.
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        folder = AppCaptureBridgeFiles::directory();
        // One channel at 48000 Hz, while recordings come out at 16000, so the tests cover the
        // conversion too. As the default source it serves requests that name no device.
        daemon.loadPipeSource("mic", 48000, 1);
        daemon.setDefaultSource("mic");
    }
    void TearDown() override {
        // The bridge stops first, then the jobs still queued run while the service, the folder and
        // the daemon exist. The pointer is null until makeBridge() has run.
        if (bridge) bridge->stop();
        executor.runUntilIdle();
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(data);
    }

    void makeBridge(std::shared_ptr<MicrophoneEngineControlling> engine = nullptr,
                    std::chrono::milliseconds audioWait = AppCaptureBridge::kAudioWait) {
        service = AudioCaptureService::create(executor, std::move(engine));
        bridge = AppCaptureBridge::create(executor, service, folder, base::continuousClock(), audioWait);
    }

    // Also fit for use while the bridge is watching: the atomic write keeps it from picking up a
    // half-written request. The id returned names the response file.
    base::UUID writeRequest(const std::string& outputPath, double duration,
                            std::optional<std::string> uid = std::nullopt) {
        AppCaptureRequest request{base::UUID::random(), outputPath, AudioCaptureSource::microphone, duration, uid};
        AppCaptureBridgeFiles::prepareDirectory(folder);
        base::fs::writeAtomically(AppCaptureBridgeFiles::requestURL(request.id, folder), base::json::encode(request));
        return request.id;
    }

    // Writes a request straight into the folder (the bridge is not looking
    // yet), dated `age` ago so the order of the waiting requests is fixed.
    base::UUID placeRequest(const std::string& outputPath, double duration, std::chrono::seconds age,
                            const std::string& nameSuffix = "") {
        AppCaptureRequest request{base::UUID::random(), outputPath, AudioCaptureSource::microphone, duration,
                                  std::nullopt};
        auto path = AppCaptureBridgeFiles::requestURL(request.id, folder);
        // The suffix takes the place of .request.json, so it must bring the whole ending itself;
        // the response is still looked up by the plain id.
        if (!nameSuffix.empty()) path = folder / (request.id.uuidString() + nameSuffix);
        // Expects the folder to exist, since nothing here prepares it as writeRequest() does.
        std::ofstream(path) << base::json::encode(request);
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
        return request.id;
    }

    bool hasResponse(const base::UUID& id) { return fs::exists(AppCaptureBridgeFiles::responseURL(id, folder)); }

    AppCaptureResponse awaitResponse(const base::UUID& id, std::chrono::milliseconds timeout = 8s) {
        EXPECT_TRUE(executor.runUntil([&] { return hasResponse(id); }, timeout)) << "no response";
        return base::json::decode<AppCaptureResponse>(
            base::fs::readTextFile(AppCaptureBridgeFiles::responseURL(id, folder)));
    }

    // The answer to a request that records: once its recording has
    // started, the microphone plays `seconds` of tone.
    AppCaptureResponse awaitRecordedResponse(const base::UUID& id, double seconds = 0.5,
                                             std::chrono::milliseconds timeout = 8s) {
        // A request may be refused without a capture, so the response ends the wait as well. Audio
        // fed before the capture starts would not be sure to reach the recording.
        EXPECT_TRUE(executor.runUntil([&] { return service->isCapturing() || hasResponse(id); }, timeout));
        if (service->isCapturing()) daemon.feed("mic", test_support::sineS16(440, seconds, 48000, 0.5));
        return awaitResponse(id, timeout);
    }

    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Destroyed from the last to the first: the bridge and the service let go before the executor
    // and the daemon they run on.
    test_support::PulseDaemon daemon;
    base::ManualExecutor executor;
    fs::path data, folder;
    std::shared_ptr<AudioCaptureService> service;
    std::shared_ptr<AppCaptureBridge> bridge;
};

TEST_F(AppCaptureBridgeTest, RecordsARequestIntoTheFileAndAnswersSuccess) {
    makeBridge();
    // The upper-case ending shows that the extension check ignores case.
    const auto output = data / "out" / "take.WAV";
    const auto id = writeRequest(output.string(), 1.0);
    bridge->start();
    EXPECT_TRUE(bridge->isWatching());
    // Half a second more than was asked, so the file's length shows where the recording cut off.
    const auto response = awaitRecordedResponse(id, 1.5);
    EXPECT_EQ(response, (AppCaptureResponse{id, true, std::nullopt}));
    EXPECT_FALSE(service->isCapturing());

    const auto inspection = AudioSignalInspector::inspect(output);
    EXPECT_EQ(inspection.sampleRate, 16000);
    EXPECT_EQ(inspection.channels, 1);
    EXPECT_EQ(inspection.frameCount, 16000);  // the length asked, counted in audio
    // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354; the margin of 0.02 leaves
    // room for the conversion.
    EXPECT_NEAR(inspection.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_TRUE(inspection.hasUsableSignal());
    // Request and claimed files are gone; only the answer stays for the tool.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{id.uuidString() + ".response.json"});
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The recording is the user's alone.
    ASSERT_EQ(::lstat(output.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppCaptureBridgeTest, ALinkOnTheWayToTheOutputIsNeverFollowed) {
    makeBridge();
    const auto out = data / "out";
    const auto elsewhere = data / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(out / "real");
    fs::create_directory_symlink(elsewhere, out / "linked");           // a link as the file's folder
    fs::create_directory_symlink(elsewhere, out / "real" / "deeper");  // a link further down
    fs::create_directory_symlink(data / "nowhere", out / "dangling");  // a link to nothing yet
    struct Case {
        const char* name;
        fs::path output;
    };
    const Case cases[] = {
        {"a link as the folder", out / "linked" / "take.wav"},
        {"a link with missing folders behind it", out / "real" / "deeper" / "new" / "take.wav"},
        {"a link to a folder that does not exist", out / "dangling" / "take.wav"},
    };
    std::vector<base::UUID> ids;
    for (const auto& c : cases) ids.push_back(writeRequest(c.output.string(), 0.2));
    bridge->start();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(awaitResponse(ids[i]).errorMessage,
                  std::optional<std::string>(AppCaptureBridge::kCannotCreateRecording));
    }
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(data / "nowhere"));
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AppCaptureBridgeTest, RefusesInvalidRequestsWithoutTouchingTheCaptureService) {
    makeBridge();
    int changes = 0;
    // Counts the service's change notices; a count of 0 at the end shows that no refused request
    // got as far as starting a capture.
    service->setOnChange([&] { ++changes; });
    struct Case {
        std::string path;
        double duration;
        const char* message;
    };
    const auto out = data / "out";
    std::ofstream(out / "exists.wav") << "keep";
    // Links as the file itself: one to a file, one to nothing yet.
    fs::create_symlink(out / "exists.wav", out / "link.wav");
    fs::create_symlink(out / "target.wav", out / "dangling.wav");
    const std::string o = out.string();
    // 28801 seconds is 8 hours and one second, and 0.05 is half of the 0.1 that another test has
    // accepted. The lengths 10 and 23 take in the NUL and the .wav after it: built without them,
    // the strings would end at the NUL and the case would be lost.
    const Case cases[] = {
        {o + "/short.wav", 0.05, AppCaptureBridge::kInvalidRequest},
        {o + "/long.wav", 28801, AppCaptureBridge::kInvalidRequest},
        {o + "/song.mp3", 1, AppCaptureBridge::kInvalidRequest},
        {"relative/take.wav", 1, AppCaptureBridge::kInvalidRequest},
        // A control character would cut the path short or hide what it
        // names: the ".wav" after a NUL must not make "evil" acceptable.
        {o + std::string("/evil\0.wav", 10), 1, AppCaptureBridge::kInvalidRequest},
        {o + std::string("/autostart.desktop\0.wav", 23), 1, AppCaptureBridge::kInvalidRequest},
        {o + "/line\nbreak.wav", 1, AppCaptureBridge::kInvalidRequest},
        {o + "/escape\x1b.wav", 1, AppCaptureBridge::kInvalidRequest},
        // The extension is checked on the path used, in normal form.
        {o + "/folder.wav/.", 1, AppCaptureBridge::kInvalidRequest},
        {o + "/exists.wav", 1, AppCaptureBridge::kOutputExists},
        {o + "/link.wav", 1, AppCaptureBridge::kOutputExists},
        {o + "/dangling.wav", 1, AppCaptureBridge::kOutputExists},
    };
    std::vector<base::UUID> ids;
    for (const auto& c : cases) ids.push_back(writeRequest(c.path, c.duration));
    bridge->start();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto response = awaitResponse(ids[i]);
        EXPECT_FALSE(response.succeeded) << cases[i].path;
        EXPECT_EQ(response.errorMessage, std::optional<std::string>(cases[i].message)) << cases[i].path;
    }
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(base::fs::readTextFile(out / "exists.wav"), "keep");
    EXPECT_FALSE(fs::exists(out / "target.wav"));
    for (const char* made : {"short.wav", "evil", "autostart.desktop", "folder.wav"})
        EXPECT_FALSE(fs::exists(out / made)) << made;
}

TEST_F(AppCaptureBridgeTest, MissingOutputFoldersAreMadeWithTheUsersRights) {
    makeBridge();
    const auto output = data / "out" / "new" / "deeper" / "take.wav";
    const auto id = writeRequest(output.string(), 0.2);
    // Fixes the expected mode: 0777 less 022 is 0755, whatever umask the tests were run with. The
    // umask belongs to the process, so it is put back once the answer is there.
    const mode_t previous = ::umask(022);
    bridge->start();
    const auto response = awaitRecordedResponse(id);
    ::umask(previous);
    EXPECT_TRUE(response.succeeded) << response.errorMessage.value_or("");
    EXPECT_TRUE(fs::is_regular_file(output));
    struct stat st {};
    ASSERT_EQ(::stat(output.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(AppCaptureBridgeTest, ASharedFolderOfAnotherUserLikeTmpIsAccepted) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    makeBridge();
    const auto shared = data / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    // World-writable with the sticky bit, as /tmp is: being owned by someone else must not be
    // enough to refuse the folder.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto id = writeRequest((shared / "a.wav").string(), 0.2);
    bridge->start();
    const auto response = awaitRecordedResponse(id);
    EXPECT_TRUE(response.succeeded) << response.errorMessage.value_or("");
    EXPECT_TRUE(fs::is_regular_file(shared / "a.wav"));
}

TEST_F(AppCaptureBridgeTest, ARequestDuringADictationIsRefusedAndTheDictationGoesOn) {
    makeBridge();
    auto dictation = service->start(AudioCaptureSource::microphone, std::nullopt, false);
    dictation.start(executor);
    // The dictation's start is run to its end, so the service is capturing before the bridge
    // looks.
    ASSERT_TRUE(executor.runUntil([&] { return dictation.isDone(); }));
    const auto id = writeRequest((data / "out" / "a.wav").string(), 0.2);
    bridge->start();
    // The bridge sees the running capture up front, so the answer names it; a start lost in a race
    // gets kCaptureFailed instead, as the next test shows.
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kAlreadyRecording));
    EXPECT_TRUE(service->isCapturing());
    EXPECT_FALSE(fs::exists(data / "out" / "a.wav"));
}

TEST_F(AppCaptureBridgeTest, LosingTheRaceToADictationStartNeverStopsTheDictation) {
    auto engine = std::make_shared<GatedEngine>();
    makeBridge(engine);
    auto dictation = service->start(AudioCaptureSource::microphone, std::nullopt, false);
    dictation.start(executor);
    executor.runOne();  // the dictation's start is now in progress, held at the gate
    // The service does not report a capture yet, so the bridge cannot refuse the request up front
    // and has to run into the start under way.
    ASSERT_FALSE(service->isCapturing());
    const auto id = writeRequest((data / "out" / "a.wav").string(), 0.2);
    bridge->start();
    // Kept in a variable and checked after open(), because leaving the test here would leave the
    // dictation's start stuck at the gate.
    const bool answered = executor.runUntil([&] { return hasResponse(id); }, 3s);
    engine->open();
    ASSERT_TRUE(executor.runUntil([&] { return dictation.isDone() && hasResponse(id); }));
    EXPECT_TRUE(answered) << "the bridge waited on the dictation's start";
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kCaptureFailed));
    executor.runUntilIdle();
    EXPECT_TRUE(service->isCapturing());  // the dictation runs on
    EXPECT_FALSE(fs::exists(data / "out" / "a.wav"));
}

TEST_F(AppCaptureBridgeTest, AFailedStartAnswersTheGenericMessageAndDeletesTheFile) {
    makeBridge();
    const auto output = data / "out" / "a.wav";
    // No source of that name was loaded, so the request passes the checks and fails when the
    // capture starts.
    const auto id = writeRequest(output.string(), 0.2, std::string("unplugged-mic"));
    auto logs = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks capturing({logs});
    bridge->start();
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kCaptureFailed));
    // The answer is generic; the log keeps the reason.
    EXPECT_TRUE(logs->contains("Capture bridge: request " + id.uuidString() +
                               " failed: The selected microphone is no longer connected"));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AppCaptureBridgeTest, AnUnreadableRequestIsStillAnsweredAndTheNextOneServed) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    // With contents that cannot be parsed, the file name is the one place that still tells the id
    // to answer.
    const auto garbled = base::UUID::random();
    base::fs::writeAtomically(AppCaptureBridgeFiles::requestURL(garbled, folder), std::string("{not json"));
    const auto next = writeRequest((data / "out" / "n.wav").string(), 0.05);
    bridge->start();
    EXPECT_EQ(awaitResponse(garbled).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    EXPECT_EQ(awaitResponse(next).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    // The answers alone do not show that the drain is over; claimed files are looked for once it
    // is.
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    for (const auto& name : folderEntries()) EXPECT_EQ(name.find(".claimed"), std::string::npos) << name;
}

TEST_F(AppCaptureBridgeTest, ARequestFileOfAnotherUserIsNeitherServedNorAnswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a request to another user needs root";
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    const auto foreign = base::UUID::random();
    const auto foreignPath = AppCaptureBridgeFiles::requestURL(foreign, folder);
    base::fs::writeAtomically(foreignPath,
                              base::json::encode(AppCaptureRequest{foreign, (data / "out" / "f.wav").string(),
                                                                   AudioCaptureSource::microphone, 0.2, std::nullopt}));
    // Done after the write, which creates the file as this process's own.
    ASSERT_EQ(::chown(foreignPath.c_str(), 65534, 65534), 0);
    // Its refusal arrives without audio and shows that the foreign file ahead of it did not block
    // the queue.
    const auto next = writeRequest((data / "out" / "n.mp3").string(), 1);
    bridge->start();
    EXPECT_EQ(awaitResponse(next).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    EXPECT_FALSE(hasResponse(foreign));
    EXPECT_FALSE(fs::exists(data / "out" / "f.wav"));
    for (const auto& name : folderEntries()) EXPECT_EQ(name.find(".claimed"), std::string::npos) << name;
}

TEST_F(AppCaptureBridgeTest, ServesRequestsOneAfterAnotherOldestFirst) {
    makeBridge();
    const auto first = writeRequest((data / "out" / "1.wav").string(), 0.1);  // the shortest accepted
    fs::last_write_time(AppCaptureBridgeFiles::requestURL(first, folder),
                        fs::file_time_type::clock::now() - std::chrono::seconds(5));
    const auto second = writeRequest((data / "out" / "2.wav").string(), 0.3);
    bridge->start();
    EXPECT_TRUE(awaitRecordedResponse(first).succeeded);
    EXPECT_FALSE(hasResponse(second));  // the second waits for the first recording
    EXPECT_TRUE(fs::exists(data / "out" / "1.wav"));
    EXPECT_TRUE(awaitRecordedResponse(second).succeeded);
}

TEST_F(AppCaptureBridgeTest, ARemovedFolderIsMadeAgainAndStillWatched) {
    makeBridge();
    bridge->start();
    // Waits for the first drain, so the folder's return is the work of the watching and not of the
    // start.
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    fs::remove_all(folder);
    ASSERT_TRUE(executor.runUntil([&] { return fs::exists(folder); }, 3s));
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // writeRequest() prepares the folder too, hence the check for its return comes first; the
    // answer then shows that the new folder is watched.
    const auto id = writeRequest((data / "out" / "x.mp3").string(), 1);
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
}

TEST_F(AppCaptureBridgeTest, AStoppedBridgeServesNothing) {
    makeBridge();
    bridge->start();
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    bridge->stop();
    EXPECT_FALSE(bridge->isWatching());
    const auto id = writeRequest((data / "out" / "x.mp3").string(), 1);
    // Expected to run into its 500 ms: that is the time a bridge still watching would have to
    // answer.
    executor.runUntil([&] { return hasResponse(id); }, 500ms);
    EXPECT_FALSE(hasResponse(id));
}

}  // namespace

namespace {

TEST_F(AppCaptureBridgeTest, RequestsThatCannotBeClaimedAreAnsweredAndDoNotHoldUpTheRest) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    // A name of 255 bytes, whose claimed form would be too long.
    const std::string longSuffix = "." + std::string(255 - 36 - 1 - 13, 'x') + ".request.json";
    const auto tooLong = placeRequest((data / "out" / "long.wav").string(), 1, 30s, longSuffix);
    // A request whose claimed name is taken by a folder.
    const auto blocked = placeRequest((data / "out" / "blocked.wav").string(), 1, 20s);
    // The entry inside keeps the folder from being removed as an empty one or replaced by a
    // rename.
    fs::create_directories(folder / (blocked.uuidString() + ".request.claimed") / "inside");
    // A folder posing as a request, whose claimed name is taken too: it can
    // be neither claimed nor removed.
    const auto stuck = base::UUID::random();
    fs::create_directories(AppCaptureBridgeFiles::requestURL(stuck, folder) / "inside");
    fs::create_directories(AppCaptureBridgeFiles::claimedURL(AppCaptureBridgeFiles::requestURL(stuck, folder)) /
                           "inside");
    // At 25 seconds it falls between the long name at 30 and the blocked one at 20, so the bridge
    // has to get past it to answer those behind it.
    fs::last_write_time(AppCaptureBridgeFiles::requestURL(stuck, folder), fs::file_time_type::clock::now() - 25s);
    const auto next = placeRequest((data / "out" / "next.wav").string(), 0.2, 10s);

    bridge->start();
    EXPECT_EQ(awaitResponse(tooLong).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    EXPECT_EQ(awaitResponse(blocked).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    const auto served = awaitRecordedResponse(next);
    EXPECT_TRUE(served.succeeded) << served.errorMessage.value_or("");
    // The stuck entry is left alone and does not keep the bridge busy.
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    EXPECT_FALSE(hasResponse(stuck));
    EXPECT_TRUE(fs::is_directory(AppCaptureBridgeFiles::requestURL(stuck, folder)));
    // Both refused requests are gone from the folder, so a later listing does not meet them again.
    EXPECT_FALSE(fs::exists(folder / (tooLong.uuidString() + longSuffix)));
    EXPECT_FALSE(fs::exists(AppCaptureBridgeFiles::requestURL(blocked, folder)));
    EXPECT_FALSE(fs::exists(data / "out" / "long.wav"));
    EXPECT_FALSE(fs::exists(data / "out" / "blocked.wav"));
}

TEST_F(AppCaptureBridgeTest, AFloodOfRequestsLeavesTheExecutorFreeAndTheNextRecordingWorks) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    std::vector<base::UUID> flood;
    // Ages from 2000 down to 1001 seconds put the flood in a fixed order and ahead of anything
    // written later.
    for (int i = 0; i < 1000; ++i)
        flood.push_back(placeRequest((data / "out" / "f.mp3").string(), 1, std::chrono::seconds(2000 - i)));
    bridge->start();
    // A job queued behind the drain's start runs while the flood is still
    // being answered: the drain yields between batches.
    std::size_t answeredBeforeTheJob = 0;
    bool ran = false;
    // Posted right after start(), so it lands behind the drain's first step. Its count of answers
    // shows how far the drain had got at that moment.
    executor.post([&] {
        ran = true;
        answeredBeforeTheJob = static_cast<std::size_t>(
            std::count_if(flood.begin(), flood.end(), [&](const base::UUID& id) { return hasResponse(id); }));
    });
    ASSERT_TRUE(executor.runUntil([&] { return ran; }));
    // More than none means a batch ran first; fewer than 1000 means the drain gave way before it
    // was through.
    EXPECT_GT(answeredBeforeTheJob, 0u);
    EXPECT_LT(answeredBeforeTheJob, flood.size());
    EXPECT_TRUE(bridge->isDraining());

    // Arrives in the middle of the drain and is the newest, so much of the flood may go first;
    // hence the longer wait of 30 seconds.
    const auto valid = writeRequest((data / "out" / "after.wav").string(), 0.3);
    const auto response = awaitRecordedResponse(valid, 0.5, 30s);
    EXPECT_TRUE(response.succeeded) << response.errorMessage.value_or("");
    for (const auto& id : flood)
        ASSERT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    EXPECT_EQ(folderEntries().size(), flood.size() + 1);  // only the answers remain
}

TEST_F(AppCaptureBridgeTest, AFloodBeyondTheWaitingLimitIsAllAnsweredAndAValidRequestAfterItIsServed) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    // Well above the limit but not a round multiple of it: for a limit of 100 it would be 229, two
    // full hundreds and a rest of 29.
    const int floodSize = 3 * static_cast<int>(AppCaptureBridge::kMaximumPendingRequests) - 71;
    std::vector<base::UUID> flood;
    for (int i = 0; i < floodSize; ++i)
        flood.push_back(placeRequest((data / "out" / "f.mp3").string(), 1, std::chrono::seconds(5000 - i)));
    bridge->start();
    const auto answered = [&] {
        return static_cast<std::size_t>(
            std::count_if(flood.begin(), flood.end(), [&](const base::UUID& id) { return hasResponse(id); }));
    };
    // The end of the drain is waited for here, not single answers, so a bridge that goes idle too
    // early shows up in the count below.
    EXPECT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }, 60s));
    ASSERT_EQ(answered(), flood.size()) << "the bridge stopped with requests left unanswered";
    for (const auto& id : flood)
        ASSERT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));

    const auto valid = writeRequest((data / "out" / "after.wav").string(), 0.2);
    const auto response = awaitRecordedResponse(valid, 0.5, 10s);
    EXPECT_TRUE(response.succeeded) << response.errorMessage.value_or("");
    EXPECT_TRUE(fs::is_regular_file(data / "out" / "after.wav"));
}

TEST_F(AppCaptureBridgeTest, RequestsBeyondTheWaitingLimitAreTurnedAway) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    const auto limit = static_cast<int>(AppCaptureBridge::kMaximumPendingRequests);
    // Exactly as many as the limit, and older than the one placed after them, so the newest is the
    // one left over.
    for (int i = 0; i < limit; ++i) placeRequest((data / "out" / "f.mp3").string(), 1, std::chrono::seconds(3000 - i));
    // The newest, one past the limit, would otherwise be recorded.
    const auto newest = placeRequest((data / "out" / "newest.wav").string(), 0.2, 1s);
    bridge->start();
    EXPECT_EQ(awaitResponse(newest).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }, 30s));
    EXPECT_FALSE(fs::exists(data / "out" / "newest.wav"));
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AppCaptureBridgeTest, ALinkInPlaceOfTheFolderIsNeitherFollowedNorWatched) {
    makeBridge();
    const auto elsewhere = data / "elsewhere";
    fs::create_directories(elsewhere);
    // Looser than the 0700 that preparing a folder sets, so a change made through the link would
    // show.
    fs::permissions(elsewhere, fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(folder.parent_path());
    fs::create_symlink(elsewhere, folder);
    auto logs = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks capturing({logs});
    bridge->start();
    // start() reports the problem in the log and through isWatching(), and does not throw.
    EXPECT_FALSE(bridge->isWatching());
    EXPECT_EQ(fs::status(elsewhere).permissions(), fs::perms(0755));
    EXPECT_TRUE(logs->contains("Capture bridge: the request folder cannot be prepared"));
}

}  // namespace

namespace {

// The tool announces the recording when the started file appears: only
// once audio arrives, never before.
TEST_F(AppCaptureBridgeTest, TheFirstAudioIsMarkedStartedAndACancelFileStopsThatRecording) {
    makeBridge();
    const auto output = data / "out" / "long.wav";
    // Ten minutes, so the recording cannot reach its length during the test and the cancel file is
    // what ends it.
    const auto id = writeRequest(output.string(), 600);
    const fs::path started = AppCaptureBridgeFiles::startedURL(id, folder);
    bridge->start();
    ASSERT_TRUE(executor.runUntil([&] { return service->isCapturing(); }));
    // isCapturing() is already true here, so the marker stands for the arrival of samples and not
    // for the running capture.
    EXPECT_FALSE(fs::exists(started)) << "no audio yet";
    daemon.feed("mic", test_support::sineS16(440, 0.2, 48000, 0.5));
    EXPECT_TRUE(executor.runUntil([&] { return fs::exists(started); }, 5s));
    // The id in the name picks the recording to stop; the file itself is empty.
    base::fs::writeAtomically(AppCaptureBridgeFiles::cancelURL(id, folder), std::string());
    // Stopped long before its length, with no answer for a tool that has
    // gone, no recording and nothing left in the folder.
    EXPECT_TRUE(executor.runUntil([&] { return !service->isCapturing() && folderEntries().empty(); }, 5s))
        << ::testing::PrintToString(folderEntries());
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(hasResponse(id));
}

}  // namespace

namespace {

// A source that starts late (a device still waking) still gives the whole
// length: the recording counts its audio, not the time since its start.
TEST_F(AppCaptureBridgeTest, ALateSourceStillGivesTheWholeLength) {
    makeBridge();
    const auto output = data / "out" / "late.wav";
    const auto id = writeRequest(output.string(), 0.5);
    bridge->start();
    ASSERT_TRUE(executor.runUntil([&] { return service->isCapturing(); }));
    // Pumps with no audio for three times the length asked. It has to stay below the default audio
    // wait, or the request would fail as silent.
    executor.runUntil([&] { return hasResponse(id); }, 1500ms);  // longer than the recording
    EXPECT_FALSE(hasResponse(id));
    // Twice the length asked; 0.5 s at 16000 Hz gives the 8000 frames checked below.
    daemon.feed("mic", test_support::sineS16(440, 1.0, 48000, 0.5));
    const auto response = awaitResponse(id);
    EXPECT_TRUE(response.succeeded) << response.errorMessage.value_or("");
    const auto inspection = AudioSignalInspector::inspect(output);
    EXPECT_EQ(inspection.frameCount, 8000);
    EXPECT_NEAR(inspection.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{id.uuidString() + ".response.json"});
}

// A source silent for the wait, from the start or after some audio, fails
// the request with its reason, removes the recording and frees the service.
TEST_F(AppCaptureBridgeTest, ASourceSilentForTheWaitFailsTheRequest) {
    // One second instead of the default keeps both cases short. The requests ask for 5 seconds, so
    // the wait runs out well before their length.
    makeBridge(nullptr, 1s);
    bridge->start();
    // With 0 nothing is fed and the answer is kNoAudio; with 0.3 the source falls silent after a
    // part of the 5 seconds and it is kAudioStopped.
    const struct {
        const char* name;
        double audio;
        const char* message;
    } cases[] = {{"never", 0, AppCaptureBridge::kNoAudio}, {"stopped", 0.3, AppCaptureBridge::kAudioStopped}};
    // Both requests go to the same bridge, so the second can record just because the first gave
    // the service back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto output = data / "out" / (std::string(c.name) + ".wav");
        const auto id = writeRequest(output.string(), 5);
        const auto response = c.audio > 0 ? awaitRecordedResponse(id, c.audio) : awaitResponse(id);
        EXPECT_EQ(response.errorMessage, std::optional<std::string>(c.message));
        EXPECT_FALSE(fs::exists(output));
        EXPECT_FALSE(service->isCapturing());
    }
}

}  // namespace
