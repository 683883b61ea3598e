#pragma once
// The capture road over the store harness: a transport whose start can be
// held and which yields the samples a test feeds, a real recordings folder
// and history, and recording stand-ins for the capsule, the cues, media
// suppression, the application in front and the text delivery. Every
// stand-in writes what it was asked into one shared log, so tests can check
// the order of the steps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/history/history_model.h"
#include "app/history/history_recordings.h"
#include "app/history/history_store.h"
#include "base/concurrency/cancellation.h"
#include "base/concurrency/task.h"
#include "capture/recording/recording_file_store.h"
#include "core/catalog/vantoril_models.h"
#include "platform/audio/audio_file_reader.h"
#include "app/history/history_fixtures.h"
#include "store_harness.h"

namespace store_test {

namespace capture = vantoril::capture;

using StepLog = std::vector<std::string>;

// Position of step in the log; the log's size when absent.
inline std::size_t positionOf(const StepLog& log, const std::string& step) {
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), step) - log.begin());
}

// Waits on a thread of its own until the gate opens or the wait is cancelled.
inline base::Async<void> passGate(std::shared_ptr<std::atomic<bool>> gate) {
    base::Task<void> wait([gate] {
        while (!*gate) {
            if (base::isCancelled()) throw base::CancellationError();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    co_await std::move(wait);
}

class FakeTransport {
public:
    explicit FakeTransport(StepLog& log) : log_(log) {}

    base::Async<app::AudioCaptureStartResult> start(capture::AudioCaptureSource source,
                                                    std::optional<std::string> device, bool retain) {
        ++starts;
        lastSource = source;
        lastDevice = device;
        retaining = retain;
        log_.push_back("transport.start");
        // What is heard while the start is under way belongs to this capture.
        retained.clear();
        auto gate = startGate;
        auto wait = passGate(gate);
        co_await wait;
        if (startFails) throw std::runtime_error("The input device could not start.");
        app::AudioCaptureStartResult result;
        result.usesBufferedBatch = retain;
        stream = result.stream;
        co_return result;
    }

    base::Async<std::optional<std::vector<float>>> stop() {
        ++stops;
        log_.push_back("transport.stop");
        // The device is still stopping while the gate is closed: what it
        // hears meanwhile still reaches the stream.
        if (auto gate = stopGate; !*gate) {
            auto wait = passGate(gate);
            co_await wait;
        }
        if (stream) stream->finish();
        if (!retaining) co_return std::nullopt;
        co_return retained;
    }

    // What the microphone hears: into the stream, and kept in memory too
    // when the capture retains its samples.
    void feed(const std::vector<float>& samples) {
        if (retaining) retained.insert(retained.end(), samples.begin(), samples.end());
        if (stream) stream->yield(samples);
    }

    int starts = 0;
    int stops = 0;
    bool retaining = false;
    bool startFails = false;
    std::optional<capture::AudioCaptureSource> lastSource;
    std::optional<std::string> lastDevice;
    std::shared_ptr<std::atomic<bool>> startGate = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> stopGate = std::make_shared<std::atomic<bool>>(true);
    std::optional<capture::CapturedSampleStream> stream;
    std::vector<float> retained;

private:
    StepLog& log_;
};

class LoggingCapsule final : public app::CaptureCapsule {
public:
    explicit LoggingCapsule(StepLog& log) : log_(log) {}
    void showPreparing(const Presentation& p) override {
        presentation = p;
        log_.push_back("capsule.preparing");
    }
    void showListening() override { log_.push_back("capsule.listening"); }
    void showFinalizing() override { log_.push_back("capsule.finalizing"); }
    void hide() override { log_.push_back("capsule.hide"); }
    void fail() override { log_.push_back("capsule.fail"); }
    void setPartialTranscript(const std::string& text) override { partials.push_back(text); }
    std::optional<Presentation> presentation;
    // Every partial text the capsule was given, in order.
    std::vector<std::string> partials;

private:
    StepLog& log_;
};

class LoggingCue final : public app::RecordingCuePlaying {
public:
    explicit LoggingCue(StepLog& log) : log_(log) {}
    void playStartCue() override { log_.push_back("cue.start"); }
    void playStopCue() override { log_.push_back("cue.stop"); }

private:
    StepLog& log_;
};

class LoggingSuppression final : public app::PlaybackSuppressing {
public:
    explicit LoggingSuppression(StepLog& log) : log_(log) {}
    base::Async<void> begin(app::PlaybackBehavior, base::UUID) override {
        log_.push_back("media.begin");
        co_return;
    }
    base::Async<void> end() override {
        log_.push_back("media.end");
        co_return;
    }
    base::Async<void> prewarm() override { co_return; }
    void endImmediately() override { log_.push_back("media.endImmediately"); }

private:
    StepLog& log_;
};

// The application in front: an editor with two windows.
class FrontApplication final : public app::AppContextProviding {
public:
    void setOnExternalApplicationChange(std::function<void(std::optional<app::ExternalApplicationIdentity>)>) override {
    }
    core::AppContext capture(bool includeSelection, std::vector<std::string> keywords) override {
        core::AppContext context;
        context.bundleIdentifier = bundleIdentifier;
        context.applicationName = name;
        context.windowTitle = "notes.txt";
        if (includeSelection) context.selectedText = "selected words";
        context.keywords = std::move(keywords);
        return context;
    }
    std::optional<app::ExternalApplicationIdentity> currentExternalApplication() const override { return external; }

    std::optional<std::string> bundleIdentifier = "org.example.Editor";
    std::optional<std::string> name = "Editor";
    std::optional<app::ExternalApplicationIdentity> external =
        app::ExternalApplicationIdentity{"Editor", "org.example.Editor"};
};

class RecordingInsertion final : public app::DictationInserting {
public:
    explicit RecordingInsertion(StepLog& log) : log_(log) {}
    std::optional<std::uint32_t> frontmostWindow() override { return window; }
    std::optional<std::string> frontmostApplication() override { return application; }
    base::Async<Outcome> insert(std::string text, std::optional<app::InsertionTarget> target,
                                std::function<void()> onDelivery) override {
        log_.push_back("insert");
        texts.push_back(text);
        targets.push_back(target);
        // The paste is under way while the gate is closed.
        if (auto gate = insertGate; !*gate) {
            auto wait = passGate(gate);
            co_await wait;
        }
        if (onDelivery) onDelivery();
        co_return target || outcome != Outcome::pasted ? outcome : Outcome::noTarget;
    }
    Outcome outcome = Outcome::pasted;
    std::shared_ptr<std::atomic<bool>> insertGate = std::make_shared<std::atomic<bool>>(true);
    std::optional<std::uint32_t> window = 0x2a00007;
    std::optional<std::string> application;  // whose window that is; unknown by default
    std::vector<std::string> texts;
    std::vector<std::optional<app::InsertionTarget>> targets;

private:
    StepLog& log_;
};

class CaptureRoadHarness {
public:
    CaptureRoadHarness() {
        for (const auto& id : TestEngine::catalogueModels()) h.engine->install(id, 1000);
        h.engine->answer("hello from the road");
        h.preferences.setAutomaticallyInsert(true);
        h.preferences.setCaptureAppContext(true);
        // Set up, so dictations reach the application in front.
        h.preferences.setOnboardingComplete(true);
        h.preferences.setKeepRecordings(false);
        h.preferences.setPlaysRecordingCue(true);
        // Transcribed after the stop from the samples kept in memory.
        h.preferences.setTiming(core::TranscriptionTiming::afterRecording);
    }
    ~CaptureRoadHarness() { h.destroyStore(); }

    // Reads the history first, as the start-up reload does.
    app::AppStore& build(const std::function<void(app::AppStoreDependencies&)>& customize = {}) {
        auto reading = history.load();
        reading.start(h.executor);
        h.runUntil([&] { return reading.isDone(); });
        return h.build([&](app::AppStoreDependencies& deps) {
            deps.captureStart = [this](capture::AudioCaptureSource source, std::optional<std::string> device,
                                       bool retain) { return transport.start(source, std::move(device), retain); };
            deps.captureStop = [this] { return transport.stop(); };
            deps.recordingFiles = &files;
            deps.historyModel = &history;
            deps.capsule = &capsule;
            deps.recordingCue = &cue;
            deps.playbackSuppression = &suppression;
            deps.contextService = &front;
            deps.insertion = &insertion;
            deps.ownBundleIdentifier = "org.vantoril.Vantoril";
            deps.dictationMetricsHandler = [this](const app::DictationDeliveryMetrics& m) { metrics.push_back(m); };
            if (customize) customize(deps);
        });
    }

    app::AppStore& store() { return *h.store; }
    const app::RecordingPhase& phase() { return h.store->recordingPhase(); }
    bool phaseIs(app::RecordingPhase::Kind kind) { return phase().is(kind); }

    // Runs the store until the phase is kind.
    bool reach(app::RecordingPhase::Kind kind) {
        return h.runUntil([&] { return phaseIs(kind); });
    }
    // Runs the store until no start is pending and the phase is idle.
    bool settleIdle() {
        return h.runUntil([&] { return phaseIs(app::RecordingPhase::Kind::idle) && !store().isStartPending(); });
    }

    // Press and release in hold behaviour, with samples fed in between.
    void recordAndStop(const std::vector<float>& samples) {
        store().beginFromHotkey();
        ASSERT_TRUE(reach(app::RecordingPhase::Kind::recording));
        transport.feed(samples);
        store().endFromHotkey();
    }

    std::vector<std::filesystem::path> recordingsOnDisk() const {
        std::vector<std::filesystem::path> found;
        if (!std::filesystem::exists(files.directory())) return found;
        for (const auto& item : std::filesystem::directory_iterator(files.directory())) found.push_back(item.path());
        return found;
    }

    StoreHarness h;
    StepLog log;
    FakeTransport transport{log};
    LoggingCapsule capsule{log};
    LoggingCue cue{log};
    LoggingSuppression suppression{log};
    FrontApplication front;
    RecordingInsertion insertion{log};
    std::filesystem::path root = h.scratch.path() / "data";
    capture::RecordingFileStore files{root};
    // Its saves fail on demand (failWrites).
    std::shared_ptr<history_test::BreakableStore> historyStore = std::make_shared<history_test::BreakableStore>(root);
    app::RecordingFolder recordings{files};
    app::HistoryModel history{historyStore, recordings, h.executor};
    std::vector<app::DictationDeliveryMetrics> metrics;
    // Runs once the store exists, for set-up that needs it.
    std::function<void(app::AppStore&)> afterBuild;
};

// A second of speech-like signal: well above the usable thresholds.
inline std::vector<float> speech(double seconds = 1.0) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.2f : -0.2f;
    return samples;
}

}  // namespace store_test
