#pragma once
// What every streaming recogniser offers, so a caller can hold any of them
// behind one reference: audio goes in one buffer at a time, complete chunks
// are decoded as soon as they are buffered, partial text is reported while
// the audio arrives and the final text is returned at the end.
//
// Calling order: loadModels() once; per utterance any number of
// appendAudio() each followed by processBufferedAudio(); finish() for the
// final text; reset() before the next utterance; cleanup() when done.
// setPartialTranscriptCallback() may be called at any time and
// getPartialTranscript() between any two calls. Implementations are safe to
// call from any thread; their locks are never held across a prediction or
// the partial-transcript callback.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/pcm_buffer.h"

namespace ossavin {

class StreamingAsrManager {
public:
    using PartialTranscriptCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    // Human-readable name of the recogniser and its chunk setting.
    virtual std::string displayName() const = 0;
    // Ensures the model files are present (downloading them if needed) and
    // loads them with the recogniser's default location and settings.
    virtual void loadModels() = 0;
    // Converts the buffer to 16 kHz mono float and appends it to the pending
    // samples. Decodes nothing.
    virtual void appendAudio(const platform::PcmBuffer& buffer) = 0;
    // Decodes every complete chunk the pending samples hold.
    virtual void processBufferedAudio() = 0;
    // Decodes what is still pending and returns the final transcript.
    virtual std::string finish() = 0;
    // Discards pending audio, decoded text and decoding state; the models
    // stay loaded.
    virtual void reset() = 0;
    // reset() plus release of the loaded models. Never throws.
    virtual void cleanup() noexcept = 0;
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // Text decoded so far in the current utterance.
    virtual std::string getPartialTranscript() const = 0;
};

// Optional extras a recogniser may offer beside the contract.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Start of each emitted token in milliseconds since the stream began.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() const = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of each emitted token.
    virtual std::vector<std::string> getRawTokenStrings() const = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // Stream time in milliseconds at which each end of utterance was confirmed.
    virtual std::vector<std::int64_t> getEouTimestampsMs() const = 0;
};

}  // namespace ossavin
