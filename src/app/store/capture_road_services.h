#pragma once
// What the capture road asks of the services around the store: the audio
// transport's start, the recording capsule and the delivery of the text.
// Each comes in through AppStoreDependencies; an absent one makes its step
// do nothing (the capsule) or fail the capture (the transport).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/delivery/text_insertion_service.h"
#include "base/concurrency/coroutine.h"
#include "capture/stream/captured_sample_stream.h"
#include "core/models/transcription_mode.h"

namespace vantoril::app {

// What a started capture transport hands back. A buffered-batch capture
// also keeps its samples for one batch transcription; its stream, when it
// yields chunks, still feeds the recording file as the audio arrives.
struct AudioCaptureStartResult {
    capture::CapturedSampleStream stream = capture::makeCapturedSampleStream();
    bool usesBufferedBatch = false;
};

// The recording capsule as the capture road drives it. Every operation does
// nothing by default.
class CaptureCapsule {
public:
    struct Presentation {
        std::string modelName;
        std::string languageName;
        core::TranscriptionMode mode = core::TranscriptionMode::dictation;
        std::string modeName;
    };

    virtual ~CaptureCapsule() = default;
    // Cancels a pending hide, shows the preparing state and brings the
    // capsule to the front without activating the application.
    virtual void showPreparing(const Presentation& presentation) { (void)presentation; }
    virtual void showListening() {}
    virtual void showFinalizing() {}
    virtual void setPartialTranscript(const std::string& text) { (void)text; }
    // Hides at once.
    virtual void hide() {}
    // Shows the failure, then hides a little later.
    virtual void fail() {}
};

// Where a dictation goes: the application in front at the start and, on
// X11, the very window, since one application may have several.
struct InsertionTarget {
    std::string bundleIdentifier;
    std::optional<std::uint32_t> window;

    friend bool operator==(const InsertionTarget&, const InsertionTarget&) = default;
};

// Delivers the text: on the clipboard always, pasted into the target when
// one is given and it can be.
class DictationInserting {
public:
    using Outcome = TextInsertionService::Outcome;
    virtual ~DictationInserting() = default;
    // The window in front now, remembered as the target at capture start.
    virtual std::optional<std::uint32_t> frontmostWindow() { return std::nullopt; }
    // The application whose window that is.
    virtual std::optional<std::string> frontmostApplication() { return std::nullopt; }
    // Never throws. onDelivery runs once the text was delivered or copied.
    virtual base::Async<Outcome> insert(std::string text, std::optional<InsertionTarget> target,
                                        std::function<void()> onDelivery) = 0;
};

}  // namespace vantoril::app
