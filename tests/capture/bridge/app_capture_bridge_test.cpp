#include "capture/bridge/app_capture_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "base/concurrency/manual_executor.h"
#include "base/fs/files.h"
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
    void start(const std::optional<std::string>& uid, PipelineFactory makePipeline) override {
        gate_.wait();
        engine_.start(uid, std::move(makePipeline));
    }
    void stop() override { engine_.stop(); }
    void open() { opened_.set_value(); }

private:
    std::promise<void> opened_;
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
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        folder = AppCaptureBridgeFiles::directory();
        daemon.loadPipeSource("mic", 48000, 1);
        daemon.setDefaultSource("mic");
    }
    void TearDown() override {
        if (bridge) bridge->stop();
        executor.runUntilIdle();
        unsetenv("XDG_DATA_HOME");
        fs::remove_all(data);
    }

    void makeBridge(std::shared_ptr<MicrophoneEngineControlling> engine = nullptr) {
        service = AudioCaptureService::create(executor, std::move(engine));
        bridge = AppCaptureBridge::create(executor, service, folder);
    }

    base::UUID writeRequest(const std::string& outputPath, double duration,
                            std::optional<std::string> uid = std::nullopt) {
        AppCaptureRequest request{base::UUID::random(), outputPath, AudioCaptureSource::microphone, duration, uid};
        AppCaptureBridgeFiles::prepareDirectory(folder);
        base::fs::writeAtomically(AppCaptureBridgeFiles::requestURL(request.id, folder), base::json::encode(request));
        return request.id;
    }

    bool hasResponse(const base::UUID& id) { return fs::exists(AppCaptureBridgeFiles::responseURL(id, folder)); }

    AppCaptureResponse awaitResponse(const base::UUID& id, std::chrono::milliseconds timeout = 8s) {
        EXPECT_TRUE(executor.runUntil([&] { return hasResponse(id); }, timeout)) << "no response";
        return base::json::decode<AppCaptureResponse>(
            base::fs::readTextFile(AppCaptureBridgeFiles::responseURL(id, folder)));
    }

    std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::PulseDaemon daemon;
    base::ManualExecutor executor;
    fs::path data, folder;
    std::shared_ptr<AudioCaptureService> service;
    std::shared_ptr<AppCaptureBridge> bridge;
};

TEST_F(AppCaptureBridgeTest, RecordsARequestIntoTheFileAndAnswersSuccess) {
    makeBridge();
    const auto output = data / "out" / "take.WAV";
    const auto id = writeRequest(output.string(), 1.0);
    bridge->start();
    EXPECT_TRUE(bridge->isWatching());
    ASSERT_TRUE(executor.runUntil([&] { return service->isCapturing(); }));
    daemon.feed("mic", test_support::sineS16(440, 0.5, 48000, 0.5));
    const auto response = awaitResponse(id);
    EXPECT_EQ(response, (AppCaptureResponse{id, true, std::nullopt}));
    EXPECT_FALSE(service->isCapturing());

    const auto inspection = AudioSignalInspector::inspect(output);
    EXPECT_EQ(inspection.sampleRate, 16000);
    EXPECT_EQ(inspection.channels, 1);
    EXPECT_NEAR(double(inspection.frameCount), 8000.0, 2.0);  // what was delivered, not padded to 1 s
    EXPECT_NEAR(inspection.rms, 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_TRUE(inspection.hasUsableSignal());
    // Request and claimed files are gone; only the answer stays for the tool.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{id.uuidString() + ".response.json"});
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AppCaptureBridgeTest, RefusesInvalidRequestsWithoutTouchingTheCaptureService) {
    makeBridge();
    int changes = 0;
    service->setOnChange([&] { ++changes; });
    struct Case {
        std::string path;
        double duration;
        const char* message;
    };
    const auto out = data / "out";
    std::ofstream(out / "exists.wav") << "keep";
    const Case cases[] = {
        {(out / "short.wav").string(), 0.05, AppCaptureBridge::kInvalidRequest},
        {(out / "long.wav").string(), 28801, AppCaptureBridge::kInvalidRequest},
        {(out / "song.mp3").string(), 1, AppCaptureBridge::kInvalidRequest},
        {"relative/take.wav", 1, AppCaptureBridge::kInvalidRequest},
        {(out / "exists.wav").string(), 1, AppCaptureBridge::kOutputExists},
        {(out / "missing-folder" / "a.wav").string(), 1, AppCaptureBridge::kCannotCreateRecording},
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
    EXPECT_FALSE(fs::exists(out / "short.wav"));
    EXPECT_FALSE(fs::exists(out / "missing-folder"));
}

TEST_F(AppCaptureBridgeTest, AnOutputFolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    makeBridge();
    const auto foreign = data / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto id = writeRequest((foreign / "a.wav").string(), 0.2);
    bridge->start();
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kCannotCreateRecording));
    EXPECT_FALSE(fs::exists(foreign / "a.wav"));
}

TEST_F(AppCaptureBridgeTest, ARequestDuringADictationIsRefusedAndTheDictationGoesOn) {
    makeBridge();
    auto dictation = service->start(AudioCaptureSource::microphone, std::nullopt, false);
    dictation.start(executor);
    ASSERT_TRUE(executor.runUntil([&] { return dictation.isDone(); }));
    const auto id = writeRequest((data / "out" / "a.wav").string(), 0.2);
    bridge->start();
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
    ASSERT_FALSE(service->isCapturing());
    const auto id = writeRequest((data / "out" / "a.wav").string(), 0.2);
    bridge->start();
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
    const auto id = writeRequest(output.string(), 0.2, std::string("unplugged-mic"));
    bridge->start();
    EXPECT_EQ(awaitResponse(id).errorMessage, std::optional<std::string>(AppCaptureBridge::kCaptureFailed));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(service->isCapturing());
}

TEST_F(AppCaptureBridgeTest, AnUnreadableRequestIsStillAnsweredAndTheNextOneServed) {
    makeBridge();
    AppCaptureBridgeFiles::prepareDirectory(folder);
    const auto garbled = base::UUID::random();
    base::fs::writeAtomically(AppCaptureBridgeFiles::requestURL(garbled, folder), std::string("{not json"));
    const auto next = writeRequest((data / "out" / "n.wav").string(), 0.05);
    bridge->start();
    EXPECT_EQ(awaitResponse(garbled).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
    EXPECT_EQ(awaitResponse(next).errorMessage, std::optional<std::string>(AppCaptureBridge::kInvalidRequest));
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
    ASSERT_EQ(::chown(foreignPath.c_str(), 65534, 65534), 0);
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
    ASSERT_TRUE(executor.runUntil([&] { return hasResponse(first); }));
    EXPECT_FALSE(hasResponse(second));  // the second waits for the first recording
    EXPECT_TRUE(fs::exists(data / "out" / "1.wav"));
    EXPECT_TRUE(awaitResponse(second).succeeded);
    EXPECT_TRUE(awaitResponse(first).succeeded);
}

TEST_F(AppCaptureBridgeTest, ARemovedFolderIsMadeAgainAndStillWatched) {
    makeBridge();
    bridge->start();
    ASSERT_TRUE(executor.runUntil([&] { return !bridge->isDraining(); }));
    fs::remove_all(folder);
    ASSERT_TRUE(executor.runUntil([&] { return fs::exists(folder); }, 3s));
    struct stat st {};
    ::stat(folder.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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
    executor.runUntil([&] { return hasResponse(id); }, 500ms);
    EXPECT_FALSE(hasResponse(id));
}

}  // namespace
