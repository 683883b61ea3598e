/*
 * Provides a fake on-device engine that decodes nothing and notes what the coordinator asks of it.
 * One mutex covers the log, the sets of installed and prepared models and the waiting at gates. A
 * held call writes its log entry first and then waits, so a test can wait for the entry, act while
 * the call is stuck, and call open() to let it go on. The gates are plain fields, set before the
 * call that should stop there.
 */
#pragma once
// An on-device engine for the coordinator's timing tests: every call is
// written to a log, and preparation, session creation and review decodes can
// be held at a gate until the test opens it (or the calling task is
// cancelled, as a real decode notices within one window). Models listed are
// the catalogue's on-device models.

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/transcription/local_speech_engine.h"
#include "base/concurrency/cancellation.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"

namespace vantoril::app::testing {

class GatedLocalEngine final : public LocalSpeechEngine {
public:
    // Passes each call to the engine's log. It keeps a reference, so the engine has to outlive its
    // sessions.
    struct Session final : core::StreamingTranscriptionSession {
        GatedLocalEngine& engine;
        core::SpeechModelID model;
        Session(GatedLocalEngine& engine, core::SpeechModelID model) : engine(engine), model(std::move(model)) {}
        void append(const std::vector<float>& samples) override {
            engine.record("append " + std::to_string(samples.size()));
        }
        core::TranscriptionResult finish() override {
            // Logged before the possible throw, so a failing finish leaves an entry as well.
            engine.record("finish " + model.rawValue);
            if (engine.finishFails) throw core::SpeechEngineError::unavailable("finish failed");
            return engine.resultFor(model, "streamed");
        }
        void cancel() noexcept override { engine.record("cancel " + model.rawValue); }
    };

    // Gates: true holds the call until opened.
    bool holdPrepare = false;
    bool holdSession = false;
    bool holdDecode = false;
    bool finishFails = false;
    // Cancellation points of a review decode, 0.2 ms apart (a decode window each).
    int decodeWindows = 0;
    std::set<std::string> installed;
    std::set<std::string> prepared;
    // What transcriptions return, by model; the default is "text of <model>".
    std::function<core::TranscriptionResult(const core::SpeechModelID&)> answer;

    // Takes a pointer to the field, so one method serves the different gates. The field changes
    // under the mutex because a waiter tests it under the same mutex and could otherwise miss the
    // change; notify_all is needed since the gates share one condition variable.
    void open(bool GatedLocalEngine::*gate) {
        {
            std::lock_guard lock(mutex_);
            this->*gate = false;
        }
        changed_.notify_all();
    }
    // Returns a copy, as engine calls on other threads may append while the caller reads.
    std::vector<std::string> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    bool logged(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), entry) != log_.end();
    }
    // The change runs with the mutex held, so it may touch fields but must not call log(),
    // record() or open(): they lock the same non-recursive mutex and would deadlock.
    void set(const std::function<void(GatedLocalEngine&)>& change) {
        std::lock_guard lock(mutex_);
        change(*this);
    }

    const std::string& engineID() const noexcept override { return id_; }
    const std::vector<core::SpeechModelDescriptor>& modelDescriptors() const noexcept override {
        static const std::vector<core::SpeechModelDescriptor> local = [] {
            std::vector<core::SpeechModelDescriptor> found;
            for (const auto& descriptor : core::VantorilModels::all())
                if (descriptor.location == core::ModelLocation::local) found.push_back(descriptor);
            return found;
        }();
        return local;
    }
    bool isInstalled(const core::SpeechModelID& model) override {
        std::lock_guard lock(mutex_);
        return installed.contains(model.rawValue);
    }
    bool isPrepared(const core::SpeechModelID& model) override {
        std::lock_guard lock(mutex_);
        return prepared.contains(model.rawValue);
    }
    void prepare(const core::SpeechModelID& model, const core::PreparationProgressHandler&) override {
        // passGate() gives the mutex back before the next line takes it. Entry and completion have
        // different words, prepare and prepared, so a test can tell a started preparation from a
        // finished one; if the gate throws, neither set changes.
        passGate(&GatedLocalEngine::holdPrepare, "prepare " + model.rawValue);
        std::lock_guard lock(mutex_);
        installed.insert(model.rawValue);
        prepared.insert(model.rawValue);
        log_.push_back("prepared " + model.rawValue);
    }
    void remove(const core::SpeechModelID& model) override {
        std::lock_guard lock(mutex_);
        installed.erase(model.rawValue);
        prepared.erase(model.rawValue);
        log_.push_back("remove " + model.rawValue);
    }
    core::TranscriptionResult transcribe(const core::TranscriptionRequest& request) override {
        record("transcribe " + request.modelID.rawValue);
        return resultFor(request.modelID, "file");
    }
    std::shared_ptr<core::StreamingTranscriptionSession> makeStreamingSession(
        const core::StreamingSessionConfiguration& configuration, const core::PartialTextHandler&) override {
        // The session is made after the gate, so while the call is held there is no session object
        // to cancel.
        passGate(&GatedLocalEngine::holdSession, "session " + configuration.modelID.rawValue);
        return std::make_shared<Session>(*this, configuration.modelID);
    }
    core::TranscriptionResult transcribeSamples(const std::vector<float>&,
                                                const core::StreamingSessionConfiguration& configuration) override {
        record("samples " + configuration.modelID.rawValue);
        return resultFor(configuration.modelID, "samples");
    }
    // Marks the model as loaded but not as installed, and its own log word separates such a load
    // from prepare().
    void prepareInstalled(const core::SpeechModelID& model) override {
        passGate(&GatedLocalEngine::holdPrepare, "prepareInstalled " + model.rawValue);
        std::lock_guard lock(mutex_);
        prepared.insert(model.rawValue);
    }
    // Leaves installed alone: the model stops being loaded but still counts as installed.
    void unloadResidentModel(const core::SpeechModelID& model) noexcept override {
        std::lock_guard lock(mutex_);
        prepared.erase(model.rawValue);
        log_.push_back("unload " + model.rawValue);
    }
    std::vector<core::MeetingQualityUnit> prepareMeetingQualityAudio(const std::filesystem::path&) override {
        record("prepareAudio");
        // One unit with index 0, so its decode appears in the log as decode 0.
        return {core::MeetingQualityUnit{0, 0, 60, 0, 62}};
    }
    core::MeetingQualityCandidate meetingQualityCandidate(const std::filesystem::path&,
                                                          const core::MeetingQualityUnit& unit,
                                                          const core::SpeechModelID& model,
                                                          const std::vector<core::SpeechLanguage>&) override {
        try {
            passGate(&GatedLocalEngine::holdDecode, "decode " + std::to_string(unit.index));
            // Twenty windows take at least 4 ms, with a chance to cancel at the start of each.
            for (int window = 0; window < decodeWindows; ++window) {
                base::checkCancellation();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        } catch (...) {
            // Logged on cancellation as well as on success, because tests compare this entry with
            // the start of foreground work.
            record("decode ended");
            throw;
        }
        record("decode ended");
        return {model, {}, {}};
    }
    void releaseMeetingQualityAudio(const std::filesystem::path&) noexcept override { record("releaseAudio"); }

    void record(const std::string& entry) {
        std::lock_guard lock(mutex_);
        log_.push_back(entry);
    }

private:
    core::TranscriptionResult resultFor(const core::SpeechModelID& model, const std::string& kind) {
        if (answer) return answer(model);
        return core::TranscriptionResult(kind + " of " + model.rawValue, std::nullopt, model, {}, {}, {}, {});
    }
    void passGate(bool GatedLocalEngine::*gate, const std::string& entry) {
        std::unique_lock lock(mutex_);
        log_.push_back(entry);
        // The condition reads just the gate in question, so opening another one wakes this call
        // and sends it back to wait.
        base::cancellableWait(changed_, lock, [&] { return !(this->*gate); });
    }

    const std::string id_ = "gated-local";
    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::vector<std::string> log_;
};

}  // namespace vantoril::app::testing
