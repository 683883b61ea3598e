#pragma once
// The contract every speech engine meets (the on-device engine and the cloud
// engine), so callers can prepare models, transcribe files and stream live
// audio without knowing which engine serves a model.
//
// Engines and sessions are shared, internally synchronised objects: any thread
// may call them. The operations block and are meant to run on a worker thread
// (a base::Task); they honour the calling task's cancellation at their own
// cancellation points. An implementation guards its state with a private
// mutex that it never holds across a wait, a callback, a prediction or
// blocking I/O, and re-checks its state after every wait.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engines/model_preparation.h"
#include "core/models/speech_model_descriptor.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"

namespace vantoril::core {

// Called from the engine's side, on any thread; a caller that updates the user
// interface hops to its own thread itself. An empty function means no callback.
using PreparationProgressHandler = std::function<void(const ModelPreparationProgress&)>;
// Receives the whole partial text recognised so far, never a difference.
using PartialTextHandler = std::function<void(const std::string&)>;

// One live recognition session: append samples, then exactly one finish or
// cancel. Nothing is called after that.
class StreamingTranscriptionSession {
public:
    virtual ~StreamingTranscriptionSession() = default;

    // The next chunk of mono 16 kHz samples in capture order; any length.
    virtual void append(const std::vector<float>& samples) = 0;
    // Ends the input, waits for the engine's last words and returns the result.
    virtual TranscriptionResult finish() = 0;
    // Abandons the session without a result and releases what it holds. Never fails.
    virtual void cancel() noexcept = 0;
};

class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;

    // Stable identifier; fixed for the engine's life and readable from any
    // thread without waiting.
    virtual const std::string& engineID() const noexcept = 0;
    // Catalogue entries of the models this engine serves; fixed for the
    // engine's life and readable from any thread without waiting.
    virtual const std::vector<SpeechModelDescriptor>& modelDescriptors() const noexcept = 0;

    // The model can be prepared without downloading anything. Never fails:
    // false when the engine cannot tell.
    virtual bool isInstalled(const SpeechModelID& model) = 0;
    // Bytes of the model on disk; nothing by default, which engines whose
    // models occupy no local storage keep.
    virtual std::optional<std::int64_t> installedSizeBytes(const SpeechModelID& model) {
        (void)model;
        return std::nullopt;
    }
    // The model is loaded and can transcribe or stream at once.
    virtual bool isPrepared(const SpeechModelID& model) = 0;
    // Installs the model when needed and loads it; on return it is prepared.
    // May report progress in the order of its work and of the stages. A failed
    // prepare leaves the model unprepared and may be retried.
    virtual void prepare(const SpeechModelID& model, const PreparationProgressHandler& progress) = 0;
    // Deletes what the engine installed for the model.
    virtual void remove(const SpeechModelID& model) = 0;
    virtual TranscriptionResult transcribe(const TranscriptionRequest& request) = 0;
    // A started session that already accepts audio. A model that only
    // transcribes files fails with SpeechEngineError::unsupportedStreaming.
    virtual std::shared_ptr<StreamingTranscriptionSession> makeStreamingSession(
        const StreamingSessionConfiguration& configuration, const PartialTextHandler& onPartial) = 0;
};

// Auxiliary models an engine uses beside a speech model (the vocabulary
// companion), identified by the catalogue's companion ids.
class CompanionModelManaging {
public:
    virtual ~CompanionModelManaging() = default;

    virtual bool isCompanionInstalled(const SpeechModelID& model) = 0;
    // Installed and not marked as failing to load.
    virtual bool isCompanionUsable(const SpeechModelID& model) = 0;
    // Loads an installed companion ahead of use. Reports no failure: a
    // companion that fails to load makes isCompanionUsable false until it is
    // installed or removed again.
    virtual void prepareCompanion(const SpeechModelID& model) = 0;
    virtual std::optional<std::int64_t> companionSizeBytes(const SpeechModelID& model) = 0;
    virtual void installCompanion(const SpeechModelID& model, const PreparationProgressHandler& progress) = 0;
    virtual void removeCompanion(const SpeechModelID& model) = 0;
};

}  // namespace vantoril::core
