#pragma once
// Stands in for a streaming recogniser that this build does not have yet:
// creating it always works (the catalogue cannot fail), and loadModels()
// reports clearly that the variant cannot be used.

#include <string>

#include "base/error/error.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"

namespace ossavin {

class StreamingVariantUnavailableError : public base::Error {
public:
    // "Streaming model variant is not available yet: " + display name.
    explicit StreamingVariantUnavailableError(const std::string& displayName);
};

class UnavailableStreamingAsrManager final : public StreamingAsrManager {
public:
    explicit UnavailableStreamingAsrManager(std::string displayName) : displayName_(std::move(displayName)) {}

    std::string displayName() const override { return displayName_; }
    // Throw StreamingVariantUnavailableError.
    void loadModels() override;
    void appendAudio(const platform::PcmBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    // Nothing to discard.
    void reset() override {}
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback) override {}
    std::string getPartialTranscript() const override { return {}; }

private:
    std::string displayName_;
};

}  // namespace ossavin
